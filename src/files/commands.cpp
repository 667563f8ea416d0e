/*
 * Connects the app's named commands to the file store. A handler takes its arguments from the
 * call, returns early with the error when one cannot be read, then runs a CorviFiles method
 * through with_files or calls a helper that takes the app, and answers JSON. The handlers that
 * edit memory files or the profile through with_files send emit_memory_changed only after the
 * store has succeeded, so a failed edit announces nothing. register_commands ties the handlers to
 * their names.
 */
#include "files/commands.h"

#include "common/damaged_file.h"
#include "common/log.h"
#include "files/corvi_files.h"

namespace corvi_files {
namespace {

using framework::AppHandle;
using framework::CommandCall;

// Passes the error on unchanged, so the handlers that answer with paths can wrap their store call
// directly.
Result<Json> paths_json(const Result<Paths>& paths) {
  if (!paths) return fail(paths.error());
  return paths->to_json();
}

// The settings are loaded first and their value is dropped; a failure there, or a reported
// set-aside settings file, ends the command before any paths are answered.
Result<Json> corvi_files_paths(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(aep_path, framework::optional_arg<std::string>(call, "aepPath"));
  // The layout goes on without a damaged settings file; it is reported here.
  CORVI_TRY_STATUS(with_files(app, &CorviFiles::settings));
  CORVI_TRY_STATUS(damaged_file::reported(kSettingsSetAside));
  // Answers for the path asked about without making it current.
  if (aep_path) return paths_json(with_files(app, &CorviFiles::paths, aep_path));
  return paths_json(with_files(app, &CorviFiles::current_paths));
}

// The store call returns the paths itself, so the caller gets them without a second command.
Result<Json> set_project_files_enabled(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(enabled, framework::arg<bool>(call, "enabled"));
  return paths_json(with_files(app, &CorviFiles::set_project_files_enabled, enabled));
}

// Without an `accountId` the storage is initialised for no particular account, as
// system_prompt_sources does with nullopt.
Result<Json> ensure_system_dirs(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(account_id, framework::optional_arg<std::string>(call, "accountId"));
  return paths_json(initialize_storage(app, account_id));
}

Result<Json> ensure_project_dirs(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(aep_path, framework::optional_arg<std::string>(call, "aepPath"));
  return paths_json(with_files(app, &CorviFiles::ensure_project_dirs, aep_path));
}

// Unlike ensure_project_dirs, this needs `aepPath`: a call without it fails before the store is
// touched.
Result<Json> migrate_project_cache(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(aep_path, framework::arg<std::string>(call, "aepPath"));
  return paths_json(with_files(app, &CorviFiles::migrate, aep_path));
}

// The project is looked up here, not taken from the caller. When it cannot be determined the
// command fails instead of reading notes for a guessed project.
Result<Json> read_settings_project_memory(const AppHandle& app, const CommandCall& /*call*/) {
  CORVI_TRY(project, current_memory_project(app));
  return with_files(app, &CorviFiles::settings_project_notes, project);
}

// The caller describes the project it edited, and the current one is looked up separately, so the
// store receives both along with the `expected` text. Arguments are read first, so an incomplete
// call fails without that lookup.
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

// Only the project refresh may fail without ending the command. Storage is initialised before the
// sources are collected, and a failure there is returned.
Result<Json> system_prompt_sources(const AppHandle& app, const CommandCall& /*call*/) {
  // When After Effects cannot say which project is open, the sources are
  // those of the project known before.
  if (const Status refreshed = refresh_corvi_files_project(app); !refreshed)
    logging::linef("Corvi: the open AE project is unknown: {}", refreshed.error());
  // Two separate holds of the lock: the store's lock is not re-entrant.
  CORVI_TRY_STATUS(initialize_storage(app, std::nullopt));
  return with_files(app, &CorviFiles::prompt_sources);
}

// Keeps list_memory's order, MEMORY.md first; an account without a memory folder answers an empty
// array.
Result<Json> list_account_memory(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(account_id, framework::arg<std::string>(call, "accountId"));
  CORVI_TRY(names, with_files(app, &CorviFiles::list_memory, account_id));
  return Json(names);
}

// Reading can change the disk: read_memory sets a file aside when it is not UTF-8, and the report
// then arrives as this command's error.
Result<Json> read_account_memory(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(account_id, framework::arg<std::string>(call, "accountId"));
  CORVI_TRY(name, framework::arg<std::string>(call, "name"));
  CORVI_TRY(content, with_files(app, &CorviFiles::read_memory, account_id, name));
  return Json(std::move(content));
}

// `expected` is the text the caller believes is stored. If the file has changed since, the store
// refuses the write, no event is sent, and the caller has to reload.
Result<Json> write_account_memory(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(account_id, framework::arg<std::string>(call, "accountId"));
  CORVI_TRY(name, framework::arg<std::string>(call, "name"));
  CORVI_TRY(content, framework::arg<std::string>(call, "content"));
  CORVI_TRY(expected, framework::arg<std::string>(call, "expected"));
  CORVI_TRY_STATUS(with_files(app, &CorviFiles::write_memory, account_id, name, content, expected));
  emit_memory_changed(app, Json{{"accountId", account_id}});
  return Json(nullptr);
}

Result<Json> delete_account_memory(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(account_id, framework::arg<std::string>(call, "accountId"));
  CORVI_TRY(name, framework::arg<std::string>(call, "name"));
  CORVI_TRY(expected, framework::arg<std::string>(call, "expected"));
  CORVI_TRY_STATUS(with_files(app, &CorviFiles::delete_memory, account_id, name, expected));
  // Unlike the event after a write, this one also carries the name, so listeners can tell which
  // file is gone.
  emit_memory_changed(app, Json{{"accountId", account_id}, {"name", name}});
  return Json(nullptr);
}

Result<Json> remember_account_memory(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(account_id, framework::arg<std::string>(call, "accountId"));
  CORVI_TRY(text, framework::arg<std::string>(call, "text"));
  CORVI_TRY(added, with_files(app, &CorviFiles::remember, account_id, text));
  // `added` is false when the line was already remembered; nothing was written then, so no event
  // goes out and the answer is false.
  if (added) emit_memory_changed(app, Json{{"accountId", account_id}});
  return Json(added);
}

// An optional text argument; any other value counts as absent.
Result<std::optional<std::string>> optional_text(const CommandCall& call, const char* key) {
  // Read as Json and not as a string, so a value of the wrong type, such as the number 5, reaches
  // the test below instead of failing the conversion.
  CORVI_TRY(value, framework::optional_arg<Json>(call, key));
  if (!value || !value->is_string()) return std::optional<std::string>();
  return std::optional<std::string>(value->get<std::string>());
}

// A missing or non-text `text` becomes the empty string and `scope` becomes `account`, while
// `replaces` stays absent, so remember_memory can tell no replacement from an empty one.
Result<Json> remember_memory_command(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(account_id, framework::arg<std::string>(call, "accountId"));
  CORVI_TRY(text, optional_text(call, "text"));
  CORVI_TRY(scope, optional_text(call, "scope"));
  CORVI_TRY(replaces, optional_text(call, "replaces"));
  return remember_memory(app, RememberRequest{.account_id = std::move(account_id),
                                              .text = text.value_or(""),
                                              .scope = scope.value_or("account"),
                                              .replaces = std::move(replaces)});
}

Result<Json> read_user_profile(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(account_id, framework::arg<std::string>(call, "accountId"));
  return with_files(app, &CorviFiles::read_profile, account_id);
}

// `expected` is optional here, unlike in write_account_memory, and its absence is handed on to the
// store. The answer is the profile the store returns, not null.
Result<Json> write_user_profile(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(account_id, framework::arg<std::string>(call, "accountId"));
  CORVI_TRY(text, framework::arg<std::string>(call, "text"));
  CORVI_TRY(expected, framework::optional_arg<std::string>(call, "expected"));
  CORVI_TRY(profile, with_files(app, &CorviFiles::write_profile_expected, account_id, text, expected));
  emit_memory_changed(app, Json{{"accountId", account_id}});
  return profile;
}

Result<Json> read_recent_references(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(account_id, framework::arg<std::string>(call, "accountId"));
  CORVI_TRY(references, with_files(app, &CorviFiles::read_recent_refs, account_id));
  return Json(std::move(references));
}

// `references` must be an array, but the shape of its elements is not checked here. No memory
// event follows, as recent references are kept apart from the memory files.
Result<Json> write_recent_references(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(account_id, framework::arg<std::string>(call, "accountId"));
  CORVI_TRY(references, framework::arg<std::vector<Json>>(call, "references"));
  CORVI_TRY_STATUS(with_files(app, &CorviFiles::write_recent_refs, account_id, references));
  return Json(nullptr);
}

// The suffix matters: a handler named memory_sync_snapshot in this unnamed namespace could hide
// the function of that name that it calls. The same holds for the commit below.
Result<Json> memory_sync_snapshot_command(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(account_id, framework::arg<std::string>(call, "accountId"));
  return memory_sync_snapshot(app, account_id);
}

// The request is handed on as raw JSON, so this handler checks only that it is present. Success is
// answered with null.
Result<Json> memory_sync_commit_command(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(account_id, framework::arg<std::string>(call, "accountId"));
  CORVI_TRY(request, framework::arg<Json>(call, "request"));
  CORVI_TRY_STATUS(memory_sync_commit(app, account_id, request));
  return Json(nullptr);
}

// The answer is the store's own word on whether anything changed; no event is sent from here.
Result<Json> dock_mirror_reconcile(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(account_id, framework::arg<std::string>(call, "accountId"));
  CORVI_TRY(changed, with_files(app, &CorviFiles::dock_mirror_reconcile, account_id, true));
  return Json(changed);
}

}  // namespace

// The strings are the names callers use. Three differ from their handlers, which carry the suffix
// `_command`: remember_memory, memory_sync_snapshot and memory_sync_commit. The table's status is
// returned, so the caller learns when adding them fails.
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
      {"list_account_memory", CommandMode::Blocking, list_account_memory},
      {"read_account_memory", CommandMode::Blocking, read_account_memory},
      {"write_account_memory", CommandMode::Blocking, write_account_memory},
      {"delete_account_memory", CommandMode::Blocking, delete_account_memory},
      {"remember_account_memory", CommandMode::Blocking, remember_account_memory},
      {"remember_memory", CommandMode::Blocking, remember_memory_command},
      {"read_user_profile", CommandMode::Blocking, read_user_profile},
      {"write_user_profile", CommandMode::Blocking, write_user_profile},
      {"read_recent_references", CommandMode::Blocking, read_recent_references},
      {"write_recent_references", CommandMode::Blocking, write_recent_references},
      {"memory_sync_snapshot", CommandMode::Blocking, memory_sync_snapshot_command},
      {"memory_sync_commit", CommandMode::Blocking, memory_sync_commit_command},
      {"dock_mirror_reconcile", CommandMode::Blocking, dock_mirror_reconcile},
  });
}

}  // namespace corvi_files
