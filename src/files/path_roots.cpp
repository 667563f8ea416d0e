#include "files/path_roots.h"

#include <sys/stat.h>

#include <system_error>
#include <vector>

#include "common/text.h"
#include "files/corvi_files.h"

namespace path_roots {
namespace fs = std::filesystem;
using core_tools_policy::PolicyError;

namespace {

std::unexpected<PolicyError> internal_error(std::string message) {
  return std::unexpected(PolicyError{std::string(kToolInternalError), std::move(message)});
}

// The user's media folders, each only when it is a real folder reached without
// any link on the way, so that a link cannot widen what tools may read.
void add_home_folders(const std::optional<fs::path>& home, std::vector<fs::path>& read) {
  if (!home) return;
  for (const char* name : {"Downloads", "Desktop", "Movies", "Pictures"}) {
    const fs::path joined = *home / name;
    struct stat info {};
    if (::lstat(joined.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
    std::error_code error;
    const fs::path canonical = fs::canonical(joined, error);
    if (!error && canonical == joined) read.push_back(canonical);
  }
}

// The open project's folder when it is a folder narrow enough to be a root.
// Without a known home folder none qualifies: the folder might hold all of home.
std::optional<fs::path> project_folder(const std::optional<std::string>& requested,
                                       const std::optional<fs::path>& home) {
  if (!requested || !home) return std::nullopt;
  const fs::path folder(std::string(text::trim(*requested)));
  if (folder.empty() || !folder.is_absolute()) return std::nullopt;
  std::error_code error;
  const fs::path canonical = fs::canonical(folder, error);
  if (error || !fs::is_directory(canonical, error) || error) return std::nullopt;
  if (core_tools_policy::is_too_broad_directory(canonical, home)) return std::nullopt;
  return canonical;
}

}  // namespace

core_tools_policy::PolicyResult<core_tools_policy::PathPolicy> build_path_policy(
    const framework::AppHandle& app, const std::optional<std::string>& ae_project_directory) {
  auto app_data = app.paths().app_data_dir();
  if (!app_data)
    return internal_error(fmt::format("failed to resolve Corvi app data directory: {}", app_data.error()));
  const fs::path workspace = *app_data / "workspace-files";
  std::error_code error;
  fs::create_directories(workspace, error);
  if (error)
    return internal_error(
        fmt::format("failed to create {}: {}", core_tools_policy::display_path(workspace), error.message()));

  std::vector<fs::path> read = {workspace, *app_data / "attachments"};
  std::optional<fs::path> home;
  if (auto found = app.paths().home_dir()) {
    if (fs::path canonical = fs::canonical(*found, error); !error) home = std::move(canonical);
  }
  add_home_folders(home, read);
  // Left out when the store is not registered or its lock is poisoned.
  auto system_root = corvi_files::with_files(app, &corvi_files::CorviFiles::system_root);
  auto store_data = corvi_files::with_files(app, &corvi_files::CorviFiles::app_data_dir);
  if (system_root && store_data) {
    read.push_back(*system_root / "cache");
    read.push_back(*store_data / "generated");
    read.push_back(*store_data / "CorviSkills");
  }
  if (auto skills = corvi_files::skills_root(app)) read.push_back(*skills);
  if (auto storage = corvi_files::initialize_storage(app, std::nullopt))
    read.push_back(storage->builtin / "skills");

  std::vector<fs::path> write = {workspace};
  auto project_root = corvi_files::project_root(app);
  if (!project_root) return internal_error(project_root.error());
  if (const Status made = corvi_files::mkdir(*project_root); !made) return internal_error(made.error());
  read.push_back(*project_root);
  write.push_back(*project_root);
  if (auto folder = project_folder(ae_project_directory, home)) {
    read.push_back(*folder);
    write.push_back(*folder);
  }
  return core_tools_policy::PathPolicy::create(read, write, workspace);
}

}  // namespace path_roots
