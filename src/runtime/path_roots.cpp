/*
 * Builds the policy that says which folders the core tools may read and which they may write. The
 * fixed roots come from the application data folder and the project files store, then the user's
 * media folders are added for reading and an optional project folder for both. A fixed root that
 * can't be found or made fails the whole build, while an unusable optional one is left out.
 */
#include "runtime/path_roots.h"

#include <system_error>
#include <vector>

#include "common/text.h"
#include "files/corvi_files.h"

namespace path_roots {
namespace fs = std::filesystem;

Result<core_tools_policy::PathPolicy> build_path_policy(const framework::AppHandle& app,
                                                        const std::optional<std::string>& project_folder) {
  auto app_data = app.paths().app_data_dir();
  if (!app_data) return failf("Corvi application data folder is unavailable: {}", app_data.error());
  const fs::path workspace = *app_data / "workspace-files";
  std::error_code error;
  // A folder that already exists is no error, so this can run on each build.
  fs::create_directories(workspace, error);
  if (error) return failf("Corvi workspace folder could not be created: {}", error.message());
  auto paths = corvi_files::with_files(app, &corvi_files::CorviFiles::current_paths);
  if (!paths) return failf("Corvi project files folder is unavailable: {}", paths.error());
  if (const Status made = corvi_files::mkdir(paths->project_root); !made)
    return failf("Corvi project files folder could not be created: {}", made.error());

  // Only the workspace and project_root are created above; the others are listed without a check
  // that they exist.
  std::vector<fs::path> read = {workspace,
                                *app_data / "attachments",
                                *app_data / "generated",
                                *app_data / "CorviSkills",
                                paths->cache,
                                paths->skills,
                                paths->builtin / "skills",
                                paths->project_root};
  // Without a home folder these four are skipped and the build goes on.
  if (auto home = app.paths().home_dir())
    for (const char* folder : {"Downloads", "Desktop", "Movies", "Pictures"})
      read.push_back(*home / folder);
  std::vector<fs::path> write = {workspace, paths->project_root};
  if (project_folder) {
    const fs::path folder(std::string(text::trim(*project_folder)));
    const auto home = app.paths().home_dir();
    // A relative, missing or too broad folder is dropped without a failure, so the caller gets a
    // policy that doesn't cover it.
    if (folder.is_absolute() && fs::is_directory(folder, error) &&
        !core_tools_policy::is_too_broad_directory(folder, home ? std::optional(*home) : std::nullopt)) {
      read.push_back(folder);
      write.push_back(folder);
    }
  }
  auto policy = core_tools_policy::PathPolicy::create(read, write, workspace);
  if (!policy) return fail(std::move(policy.error().message));
  return std::move(*policy);
}

}  // namespace path_roots
