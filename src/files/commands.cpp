#include "files/commands.h"

#include "common/log.h"
#include "files/corvi_files.h"

namespace corvi_files {
namespace {

using framework::AppHandle;
using framework::CommandCall;

Result<Json> paths_json(const Result<Paths>& paths) {
  if (!paths) return fail(paths.error());
  return paths->to_json();
}

Result<Json> corvi_files_paths(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(aep_path, framework::optional_arg<std::string>(call, "aepPath"));
  // Answers for the path asked about without making it current.
  if (aep_path) return paths_json(with_files(app, &CorviFiles::paths, aep_path));
  return paths_json(with_files(app, &CorviFiles::current_paths));
}

Result<Json> set_project_files_enabled(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(enabled, framework::arg<bool>(call, "enabled"));
  return paths_json(with_files(app, &CorviFiles::set_project_files_enabled, enabled));
}

Result<Json> ensure_system_dirs(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(account_id, framework::optional_arg<std::string>(call, "accountId"));
  return paths_json(initialize_storage(app, account_id));
}

Result<Json> ensure_project_dirs(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(aep_path, framework::optional_arg<std::string>(call, "aepPath"));
  return paths_json(with_files(app, &CorviFiles::ensure_project_dirs, aep_path));
}

Result<Json> migrate_project_cache(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(aep_path, framework::arg<std::string>(call, "aepPath"));
  return paths_json(with_files(app, &CorviFiles::migrate, aep_path));
}

Result<Json> read_settings_project_memory(const AppHandle& app, const CommandCall& /*call*/) {
  CORVI_TRY(project, current_memory_project(app));
  return with_files(app, &CorviFiles::settings_project_notes, project);
}

Result<Json> write_settings_project_memory(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(project_root, framework::arg<std::string>(call, "projectRoot"));
  CORVI_TRY(project_name, framework::arg<std::string>(call, "projectName"));
  CORVI_TRY(project_path, framework::arg<Json>(call, "projectPath"));
  CORVI_TRY(expected, framework::arg<std::string>(call, "expected"));
  CORVI_TRY(text, framework::arg<std::string>(call, "text"));
  CORVI_TRY(project, current_memory_project(app));
  const NotesSave save{std::move(project_root), std::move(project_name), std::move(project_path),
                       std::move(expected), std::move(text)};
  CORVI_TRY_STATUS(with_files(app, &CorviFiles::write_settings_project_notes, project, save));
  return Json(nullptr);
}

Result<Json> system_prompt_sources(const AppHandle& app, const CommandCall& /*call*/) {
  // When After Effects cannot say which project is open, the sources are
  // those of the project known before.
  if (const Status refreshed = refresh_corvi_files_project(app); !refreshed)
    logging::linef("Corvi: the open AE project is unknown: {}", refreshed.error());
  // Two separate holds of the lock: the store's lock is not re-entrant.
  CORVI_TRY_STATUS(initialize_storage(app, std::nullopt));
  return with_files(app, &CorviFiles::prompt_sources);
}

}  // namespace

Status register_commands(CommandTable& table) {
  // File work and the wait for the runtime's answer run on the blocking pool.
  return table.add({
      {"corvi_files_paths", CommandMode::Blocking, corvi_files_paths},
      {"set_project_files_enabled", CommandMode::Blocking, set_project_files_enabled},
      {"ensure_system_dirs", CommandMode::Blocking, ensure_system_dirs},
      {"ensure_project_dirs", CommandMode::Blocking, ensure_project_dirs},
      {"migrate_project_cache", CommandMode::Blocking, migrate_project_cache},
      {"read_settings_project_memory", CommandMode::Blocking, read_settings_project_memory},
      {"write_settings_project_memory", CommandMode::Blocking, write_settings_project_memory},
      {"system_prompt_sources", CommandMode::Blocking, system_prompt_sources},
  });
}

}  // namespace corvi_files
