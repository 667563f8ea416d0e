/*
 * Derives the storage paths by changing names only, without touching the disk. The framework
 * supplies the application data folder, and its failure is passed on to the caller.
 */
#include "storage/workspace_paths.h"

namespace workspace_paths {

namespace fs = std::filesystem;

Result<fs::path> app_data_dir(const framework::AppHandle& app) {
  auto app_data = app.paths().app_data_dir();
  if (!app_data) return failf("failed to resolve Corvi app data directory: {}", app_data.error());
  return app_data;
}

Result<fs::path> workspace_snapshot_path(const framework::AppHandle& app) {
  CORVI_TRY(app_data, app_data_dir(app));
  return snapshot_path_in(app_data);
}

fs::path snapshot_path_in(const fs::path& app_data) {
  return app_data / "workspace" / "workspace-snapshot.json";
}

fs::path database_path(const fs::path& snapshot) {
  // replace_filename changes the path it is called on, so it works on a copy.
  return fs::path(snapshot).replace_filename("conversations.sqlite");
}

fs::path index_path(const fs::path& snapshot) {
  return fs::path(snapshot).replace_filename("workspace-index.json");
}

fs::path sessions_dir(const fs::path& snapshot) {
  return snapshot.parent_path() / "sessions";
}

fs::path legacy_backup_path(const fs::path& snapshot) {
  // Only the last extension is replaced: workspace-snapshot.json becomes
  // workspace-snapshot.json.bak.
  return fs::path(snapshot).replace_extension("json.bak");
}

}  // namespace workspace_paths
