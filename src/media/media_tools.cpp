#include "media/media_tools.h"

#include "common/text.h"

namespace fs = std::filesystem;

namespace media_tools {

std::vector<fs::path> thumbnail_read_roots(std::optional<fs::path> app_data_dir,
                                           std::optional<std::string_view> project_folder) {
  constexpr std::string_view kSnapshots = "corvi-snapshots";
  std::vector<fs::path> roots;
  if (app_data_dir) {
    roots.push_back(*app_data_dir / "attachments");
    roots.push_back(*app_data_dir / "generated");
  }
  std::error_code error;
  // Without a usable temporary folder there is nothing to read from it.
  if (const fs::path temp = fs::temp_directory_path(error); !error) roots.push_back(temp / kSnapshots);
  if (project_folder && !text::trim(*project_folder).empty()) {
    const fs::path project(*project_folder);
    roots.push_back(project / kSnapshots);
    roots.push_back(project);
  }
  return roots;
}

}  // namespace media_tools
