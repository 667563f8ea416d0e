#include "media/media_tools.h"

#include "common/text.h"
#include "files/core_tools_policy.h"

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

std::optional<std::string> accepted_project_folder(std::optional<std::string_view> folder,
                                                   const std::optional<fs::path>& home) {
  if (!folder) return std::nullopt;
  const std::string trimmed(text::trim(*folder));
  const fs::path path(trimmed);
  if (!path.is_absolute()) return std::nullopt;
  std::error_code error;
  const fs::path canonical = fs::canonical(path, error);
  if (error || !fs::is_directory(canonical, error) || error) return std::nullopt;
  if (core_tools_policy::is_too_broad_directory(canonical, home)) return std::nullopt;
  return trimmed;
}

std::vector<fs::path> media_read_roots(const framework::AppHandle& app,
                                       std::optional<std::string_view> project_folder,
                                       const std::optional<fs::path>& home) {
  const auto app_data = app.paths().app_data_dir();
  const std::optional<std::string> project = accepted_project_folder(project_folder, home);
  return thumbnail_read_roots(app_data ? std::optional<fs::path>(*app_data) : std::nullopt,
                              project ? std::optional<std::string_view>(*project) : std::nullopt);
}

}  // namespace media_tools
