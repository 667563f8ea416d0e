#pragma once
// The project-files store's commands.

#include "common/result.h"
#include "framework/command_table.h"

namespace corvi_files {

// corvi_files_paths, set_project_files_enabled, ensure_system_dirs,
// ensure_project_dirs, migrate_project_cache, read_settings_project_memory,
// write_settings_project_memory, system_prompt_sources, the account memory,
// remember, profile and recent-reference commands, the memory sync and
// dock_mirror_reconcile.
Status register_commands(CommandTable& table);

}  // namespace corvi_files
