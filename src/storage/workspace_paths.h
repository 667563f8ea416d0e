#pragma once
// Where the workspace files and the conversation database lie: one folder,
// "workspace", in the application data folder. Every name is derived from the
// snapshot path, so all commands agree on it.

#include <filesystem>

#include "common/result.h"
#include "framework/app.h"

namespace workspace_paths {

// The application data folder every storage file lies in.
// "failed to resolve Corvi app data directory: <cause>".
Result<std::filesystem::path> app_data_dir(const framework::AppHandle& app);

// <application data>/workspace/workspace-snapshot.json; nothing on disk is
// examined. "failed to resolve Corvi app data directory: <cause>".
Result<std::filesystem::path> workspace_snapshot_path(const framework::AppHandle& app);
// The same below a given application data folder.
std::filesystem::path snapshot_path_in(const std::filesystem::path& app_data);

// Names beside the snapshot path.
std::filesystem::path database_path(const std::filesystem::path& snapshot);
std::filesystem::path index_path(const std::filesystem::path& snapshot);
std::filesystem::path sessions_dir(const std::filesystem::path& snapshot);
std::filesystem::path legacy_backup_path(const std::filesystem::path& snapshot);

}  // namespace workspace_paths
