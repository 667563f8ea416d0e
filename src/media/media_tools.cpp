/*
 * Builds the folders that media readers may read from, out of the application's data folder and an
 * optional project folder. The project folder is vetted first, and one that fails is dropped
 * without an error, so the roots become those for no project at all.
 */
#include "media/media_tools.h"

#include "common/text.h"
#include "files/core_tools_policy.h"

namespace fs = std::filesystem;

namespace media_tools {

std::optional<std::string> accepted_project_folder(std::optional<std::string_view> folder,
                                                   const std::optional<fs::path>& home) {
  if (!folder) return std::nullopt;
  const std::string trimmed(text::trim(*folder));
  const fs::path path(trimmed);
  if (!path.is_absolute()) return std::nullopt;
  std::error_code error;
  const fs::path canonical = fs::canonical(path, error);
  // is_directory reports through the same `error`, so it is tested again afterwards.
  if (error || !fs::is_directory(canonical, error) || error) return std::nullopt;
  if (core_tools_policy::is_too_broad_directory(canonical, home)) return std::nullopt;
  // The checks look at the canonical path, so a link is judged by its target, while the caller
  // gets the trimmed spelling.
  return trimmed;
}

std::vector<fs::path> media_read_roots(const framework::AppHandle& app,
                                       std::optional<std::string_view> project_folder,
                                       const std::optional<fs::path>& home) {
  const auto app_data = app.paths().app_data_dir();
  const std::optional<std::string> project = accepted_project_folder(project_folder, home);
  return core_tools_policy::thumbnail_read_roots(
      app_data ? std::optional<fs::path>(*app_data) : std::nullopt,
      project ? std::optional<std::string_view>(*project) : std::nullopt);
}

}  // namespace media_tools
