/*
 * Answers the interface's storage commands. A handler reads its arguments by name, works out the
 * path it needs from the app, calls the store concerned and turns the result into JSON; the first
 * step that fails ends it with that failure. Handlers keep nothing between calls: what they share
 * is the State that start hands to the app, whose locks they reach through locks(app) and pass to
 * the conversation, workspace and attachment cache functions. register_commands ties the names the
 * interface uses to the handlers and says how each one runs.
 */
#include "storage/commands.h"

#include "common/text.h"
#include "common/timestamps.h"
#include "files/path_safety.h"
#include "framework/app_state.h"
#include "framework/context.h"

#include "storage/attachment_cache.h"
#include "storage/attachment_import.h"
#include "storage/attachment_store.h"
#include "storage/clipboard_files.h"
#include "storage/conversation_export.h"
#include "storage/conversation_store.h"
#include "storage/renderer_log.h"
#include "storage/workspace_paths.h"
#include "storage/workspace_store.h"

namespace storage {
namespace {

namespace fs = std::filesystem;
using framework::AppHandle;
using framework::arg;
using framework::CommandCall;

// Both log commands answer null or the refusal.
template <Status (*Write)(std::string_view)>
Result<Json> log_line(const AppHandle& /*app*/, const CommandCall& call) {
  CORVI_TRY(line, arg<std::string>(call, "line"));
  // Write is a template argument, so each log function yields a handler of the plain signature the
  // command table takes.
  CORVI_TRY_STATUS(Write(line));
  return Json(nullptr);
}

// The database path is derived from the snapshot path, so both follow the same location. Only the
// path is worked out here; the conversation store does the work on it.
Result<fs::path> database(const AppHandle& app) {
  CORVI_TRY(snapshot, workspace_paths::workspace_snapshot_path(app));
  return workspace_paths::database_path(snapshot);
}

// All arguments are read before the path is worked out and the store is called, so a missing or
// ill-typed one fails the command with nothing saved. The store takes account before id, the
// reverse of the order in which they are read.
Result<Json> save_conversation(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(id, arg<std::string>(call, "id"));
  CORVI_TRY(account, arg<Json>(call, "account"));
  CORVI_TRY(revision, arg<std::int64_t>(call, "revision"));
  CORVI_TRY(meta, arg<Json>(call, "meta"));
  CORVI_TRY(keep, arg<std::uint64_t>(call, "keep"));
  CORVI_TRY(events, arg<std::vector<Json>>(call, "events"));
  CORVI_TRY(path, database(app));
  CORVI_TRY(saved, conversation_store::save(locks(app), path, account, id, revision, meta, keep, events));
  return Json(saved);
}

Result<Json> load_conversation(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(id, arg<std::string>(call, "id"));
  CORVI_TRY(account, arg<Json>(call, "account"));
  CORVI_TRY(path, database(app));
  CORVI_TRY(record, conversation_store::load(locks(app), path, account, id));
  // Leaves through raw_json, as the conversation list does, where other handlers build a Json
  // value or pass one on.
  return framework::raw_json(record);
}

Result<Json> list_conversations(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(account, arg<Json>(call, "account"));
  CORVI_TRY(path, database(app));
  CORVI_TRY(entries, conversation_store::list(locks(app), path, account));
  return framework::raw_json(entries);
}

// Carries the caller's revision to the store, as saving does; loading and listing take none.
Result<Json> archive_conversation(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(id, arg<std::string>(call, "id"));
  CORVI_TRY(account, arg<Json>(call, "account"));
  CORVI_TRY(revision, arg<std::int64_t>(call, "revision"));
  CORVI_TRY(path, database(app));
  CORVI_TRY(archived, conversation_store::archive(locks(app), path, account, id, revision));
  return Json(archived);
}

Result<Json> list_archived_conversation_recoveries(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(account, arg<Json>(call, "account"));
  CORVI_TRY(path, database(app));
  // The store already answers with Result<Json>, so its value and its failure both pass through
  // unchanged.
  return conversation_store::archived_recoveries(locks(app), path, account);
}

Result<Json> backup_conversation_store(const AppHandle& app, const CommandCall& /*call*/) {
  CORVI_TRY(path, database(app));
  // Only success or failure comes back from the store, so success is answered with null.
  CORVI_TRY_STATUS(conversation_store::backup(locks(app), path));
  return Json(nullptr);
}

Result<Json> list_conversation_backups(const AppHandle& app, const CommandCall& /*call*/) {
  CORVI_TRY(path, database(app));
  return conversation_store::list_backups(locks(app), path);
}

Result<Json> restore_conversation_backup(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(index, arg<std::uint64_t>(call, "index"));
  CORVI_TRY(path, database(app));
  CORVI_TRY(recovery, conversation_store::restore_backup(locks(app), path, index));
  return Json(std::move(recovery));
}

Result<Json> dismiss_conversation_set_aside(const AppHandle& app, const CommandCall& /*call*/) {
  CORVI_TRY(path, database(app));
  CORVI_TRY_STATUS(conversation_store::dismiss_set_aside(locks(app), path));
  return Json(nullptr);
}

Result<Json> load_conversation_workspace_state(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(account, arg<Json>(call, "account"));
  CORVI_TRY(path, database(app));
  return conversation_store::state(locks(app), path, account);
}

// The state travels with its own revision argument, separate from the one given when a single
// conversation is saved.
Result<Json> save_conversation_workspace_state(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(account, arg<Json>(call, "account"));
  CORVI_TRY(state, arg<Json>(call, "state"));
  CORVI_TRY(revision, arg<std::int64_t>(call, "revision"));
  CORVI_TRY(path, database(app));
  CORVI_TRY(saved, conversation_store::save_state(locks(app), path, account, state, revision));
  return Json(saved);
}

Result<Json> initialize_conversation_store(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(account, arg<Json>(call, "account"));
  CORVI_TRY(snapshot, workspace_paths::workspace_snapshot_path(app));
  // Takes the snapshot path, not the database path that most conversation handlers pass.
  CORVI_TRY_STATUS(conversation_store::initialize(locks(app), snapshot, account));
  return Json(nullptr);
}

// Two snapshots meet here: `value` is the content sent by the caller, `snapshot` is the path of
// the workspace snapshot on disk. The store needs both, the path before the account and the
// content last.
Result<Json> import_local_workspace_snapshot(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(account, arg<Json>(call, "account"));
  CORVI_TRY(value, arg<Json>(call, "snapshot"));
  CORVI_TRY(snapshot, workspace_paths::workspace_snapshot_path(app));
  CORVI_TRY(imported,
            conversation_store::import_local_workspace_snapshot(locks(app), snapshot, account, value));
  return Json(imported);
}

Result<Json> save_workspace_snapshot(const AppHandle& app, const CommandCall& call) {
  // The snapshot sits inside the `request` argument here, while the import above reads it from the
  // top level.
  CORVI_TRY(value, framework::member_arg<Json>(call, "request", "snapshot"));
  CORVI_TRY(snapshot, workspace_paths::workspace_snapshot_path(app));
  return workspace_store::save(locks(app), snapshot, std::move(value));
}

Result<Json> load_workspace_session(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(id, arg<std::string>(call, "id"));
  CORVI_TRY(account, arg<Json>(call, "account"));
  CORVI_TRY(snapshot, workspace_paths::workspace_snapshot_path(app));
  return workspace_store::load_session(locks(app), snapshot, id, account);
}

Result<Json> load_workspace_snapshot(const AppHandle& app, const CommandCall& /*call*/) {
  CORVI_TRY(snapshot, workspace_paths::workspace_snapshot_path(app));
  return workspace_store::load(locks(app), snapshot);
}

// The bytes may arrive decoded apart (a binary value) or as an array.
Result<Json> import_composer_attachments(const AppHandle& app, const CommandCall& call) {
  // The requests may point into the call's arguments instead of holding their own bytes, so they
  // must not be kept beyond this call.
  CORVI_TRY(requests, framework::arg_read(call, "attachments", attachment_import::read_requests));
  CORVI_TRY(app_data, workspace_paths::app_data_dir(app));
  // Takes the application data folder, not the attachment root: import appends "attachments"
  // itself, and passing the root would nest a second folder in it.
  return attachment_import::import(locks(app), app_data, requests);
}

Result<Json> attachment_local_copy_exists(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(local_path, arg<std::string>(call, "localPath"));
  CORVI_TRY(root, attachment_store::attachment_root(app));
  // False means that no regular file is there; a path outside the store fails the command instead.
  CORVI_TRY(exists, attachment_store::local_copy_exists(root, local_path));
  return Json(exists);
}

Result<Json> delete_composer_attachment(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(local_path, framework::member_arg<std::string>(call, "request", "localPath"));
  CORVI_TRY(root, attachment_store::attachment_root(app));
  CORVI_TRY(deleted, attachment_store::delete_composer_attachment(root, local_path));
  // `deleted` is false when there was nothing to remove, so deleting the same copy twice is no
  // failure.
  return Json{{"deleted", deleted}};
}

Result<Json> attachment_cache_stats(const AppHandle& app, const CommandCall& /*call*/) {
  CORVI_TRY(root, attachment_store::attachment_root(app));
  CORVI_TRY(stats, attachment_cache::stats(locks(app), root));
  return stats.to_json();
}

Result<Json> clear_attachment_cache(const AppHandle& app, const CommandCall& call) {
  // The ids name the attachment folders to spare, so an empty list clears them all.
  CORVI_TRY(keep_ids, arg<std::vector<std::string>>(call, "keepIds"));
  CORVI_TRY(root, attachment_store::attachment_root(app));
  CORVI_TRY_STATUS(attachment_cache::clear_cache(locks(app), root, keep_ids));
  return Json(nullptr);
}

// Milliseconds since the Unix epoch, used for the suggested export name. The cast relies on a
// clock set after 1970, as a negative count would wrap to a huge number.
std::uint64_t now_millis() {
  return static_cast<std::uint64_t>(system_time_millis(std::chrono::system_clock::now()));
}

// The answer for a finished export, shared by the silent and the dialog route so that both look
// alike to the interface.
Json exported(const fs::path& path) {
  return Json{{"ok", true}, {"path", path_safety::display_path(path)}};
}

// Writes the content by one of two routes. A target inside the app's exports folder is written
// without asking; any other target, or none, leads to the save dialog, and only the path chosen
// there is written.
Result<Json> export_conversation_session(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(content, framework::member_arg<std::string>(call, "request", "content"));
  CORVI_TRY(target, framework::optional_member_arg<std::string>(call, "request", "targetPath"));
  CORVI_TRY(session_id, framework::optional_member_arg<std::string>(call, "request", "sessionId"));
  CORVI_TRY(title, framework::optional_member_arg<std::string>(call, "request", "title"));

  CORVI_TRY(app_data, workspace_paths::app_data_dir(app));
  // Needed on both routes, so a failure here ends the export even when the dialog would have been
  // used.
  CORVI_TRY(exports, conversation_export::app_exports_dir(app_data));
  // A target of blanks only, such as "  ", counts as none.
  if (target && !text::trim(*target).empty()) {
    if (auto silent =
            conversation_export::export_path_inside_directory(fs::path(text::trim(*target)), exports)) {
      CORVI_TRY(written, conversation_export::write_conversation_export(*silent, content));
      return exported(written);
    }
  }
  const std::string suggested =
      conversation_export::suggested_export_file_name(title, session_id, now_millis());
  // The target still goes into the dialog's options when it lies outside the exports folder, but
  // it is not written to unless the user chooses it.
  CORVI_TRY(chosen, conversation_export::pick_conversation_export_path(
                        app, call.window, conversation_export::dialog_options(target, suggested)));
  // Closing the dialog is an ordinary answer, not a failure: the interface tells it by `cancelled`
  // and finds no path.
  if (!chosen) return Json{{"cancelled", true}, {"ok", false}};
  CORVI_TRY(written, conversation_export::write_conversation_export(*chosen, content));
  return exported(written);
}

// The desktop session's clipboard, unless one was registered in its place.
std::shared_ptr<platform::Clipboard> clipboard(const AppHandle& app) {
  // A clipboard registered in the app's state goes first, which lets another implementation stand
  // in for the desktop's.
  if (auto registered = app.try_state<platform::Clipboard>()) return registered;
  return platform::system_clipboard();
}

Result<Json> clipboard_files_command(const AppHandle& app, const CommandCall& /*call*/) {
  // The shared pointer returned by clipboard(app) is a temporary that lasts until native_paths has
  // returned; the paths are copies and do not depend on it.
  CORVI_TRY(paths, clipboard_files::native_paths(*clipboard(app)));
  return clipboard_files::list(paths);
}

Result<Json> read_clipboard_file(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(path, arg<std::string>(call, "path"));
  // The clipboard is read again instead of relying on an earlier listing, so a path is accepted
  // only while it is still among the copied files.
  CORVI_TRY(paths, clipboard_files::native_paths(*clipboard(app)));
  CORVI_TRY(content,
            clipboard_files::read_pasted_file(
                paths, path, source_rules::places(app.paths().home_dir(), app.paths().app_data_dir())));
  Json bytes = Json::array();
  // Filled through the underlying array, so that room for all elements, up to 26,214,400 of them,
  // is reserved once.
  auto& elements = bytes.get_ref<Json::array_t&>();
  elements.reserve(content.size());
  for (const char byte : content)
    elements.emplace_back(static_cast<std::uint8_t>(byte));
  return bytes;
}

}  // namespace

// The reference points into the State, so it is good only while the app keeps that State. Handlers
// ask for it at each use and do not store it.
store_lock::Locks& locks(const framework::AppHandle& app) {
  return framework::state_or_default<State>(app)->locks;
}

// Gives the app the one State whose locks all handlers share; commands holding locks of different
// States would not exclude each other.
Status start(const framework::AppHandle& app) {
  app.manage(std::make_shared<State>());
  return {};
}

Status register_commands(CommandTable& table) {
  // File and database work runs on the blocking pool.
  constexpr CommandMode kBlocking = CommandMode::Blocking;
  // Only the attachment import carries its own argument limit and byte path. The limit is 8 items
  // of 26,214,400 bytes at four characters each plus 1,048,576, which makes 839,909,376 bytes; it
  // grows by itself when the item count or size limit is raised.
  return table.add({
      {"renderer_log_error", CommandMode::Async, log_line<renderer_log::renderer_log_error>},
      {"perf_log_turn", CommandMode::Async, log_line<renderer_log::perf_log_turn>},
      {"save_conversation", kBlocking, save_conversation},
      {"load_conversation", kBlocking, load_conversation},
      {"list_conversations", kBlocking, list_conversations},
      {"archive_conversation", kBlocking, archive_conversation},
      {"list_archived_conversation_recoveries", kBlocking, list_archived_conversation_recoveries},
      {"backup_conversation_store", kBlocking, backup_conversation_store},
      {"list_conversation_backups", kBlocking, list_conversation_backups},
      {"restore_conversation_backup", kBlocking, restore_conversation_backup},
      {"dismiss_conversation_set_aside", kBlocking, dismiss_conversation_set_aside},
      {"load_conversation_workspace_state", kBlocking, load_conversation_workspace_state},
      {"save_conversation_workspace_state", kBlocking, save_conversation_workspace_state},
      {"initialize_conversation_store", kBlocking, initialize_conversation_store},
      {"import_local_workspace_snapshot", kBlocking, import_local_workspace_snapshot},
      {"save_workspace_snapshot", kBlocking, save_workspace_snapshot},
      {"load_workspace_session", kBlocking, load_workspace_session},
      {"load_workspace_snapshot", kBlocking, load_workspace_snapshot},
      {"import_composer_attachments", kBlocking, import_composer_attachments,
       attachment_import::kMaxArgumentBytes, attachment_import::kByteArrays},
      {"attachment_local_copy_exists", kBlocking, attachment_local_copy_exists},
      {"delete_composer_attachment", kBlocking, delete_composer_attachment},
      {"attachment_cache_stats", kBlocking, attachment_cache_stats},
      {"clear_attachment_cache", kBlocking, clear_attachment_cache},
      // Waits for the save dialog on its blocking thread.
      {"export_conversation_session", kBlocking, export_conversation_session},
      {"clipboard_files", kBlocking, clipboard_files_command},
      {"read_clipboard_file", kBlocking, read_clipboard_file},
  });
}

}  // namespace storage
