#pragma once
// The ~/.corvi-files store: one shared state (`CorviFiles`) behind one lock,
// the storage layout it answers (`Paths`), the system tree, the project files
// folders with their caches and migration, and the project notes.
//
// The lock is not re-entrant, so what runs under it is only ever a member of
// `CorviFiles`, handed to `with_files` as a member pointer. A `CorviFiles`
// holds no application handle, and every function that takes the lock needs
// one: an operation cannot reach the lock it already holds.

#include <chrono>
#include <concepts>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/json_policy.h"
#include "common/poisonable_mutex.h"
#include "common/result.h"
#include "files/account_paths.h"
#include "files/dock_mirror.h"
#include "files/linked_paths.h"
#include "framework/app.h"

namespace corvi_files {

// The storage layout the interface, the tools and the harness see.
struct Paths {
  std::filesystem::path system_root;
  std::filesystem::path settings;
  std::filesystem::path skills;
  std::filesystem::path builtin;
  std::filesystem::path accounts;
  std::filesystem::path cache;
  std::filesystem::path project_root;
  bool project_files_enabled = true;
  bool project_is_cached = true;

  // {"systemRoot", "settings", "skills", "builtin", "accounts", "cache",
  //  "projectRoot", "projectFilesEnabled", "projectIsCached"}
  Json to_json() const;
};

// A save the runtime reported: the saved project and the one it was saved
// from, both in the normal form of project_path().
struct SavedProject {
  std::string path;
  std::optional<std::string> previous;
};

// One remember request: append a note, or replace or delete the entry named
// by `replaces`.
struct RememberRequest {
  std::string account_id;
  std::string text;
  std::string scope = "account";
  std::optional<std::string> replaces;
  // The open project's information, for the "project" scope.
  std::optional<Json> project;
};

// The five HTML references a note may carry (amp, lt, gt, quot, #39) decoded
// in one pass, so a decoded "&" never starts another reference.
std::string decode_references(std::string_view text);

// What a memory sync operation did besides its answer: whether the Dock
// mirror changed an account copy (the interface is told with a null event).
template <class T>
struct SyncOutcome {
  Result<T> result;
  bool dock_changed = false;
};

// A guarded save of the project notes, as the interface read them.
struct NotesSave {
  std::string project_root;
  std::string project_name;
  Json project_path;
  std::string expected;
  std::string text;
};

// The failure that reports a damaged settings.json, once.
inline constexpr std::string_view kSettingsSetAside = "settings_set_aside";
// The failure that reports a damaged profile.json, once.
inline constexpr std::string_view kProfileSetAside = "profile_set_aside";

class CorviFiles {
 public:
  CorviFiles(std::filesystem::path system_root, std::filesystem::path app_data_dir,
             std::filesystem::path bridge_dir, std::string unsaved_key);

  const std::filesystem::path& system_root() const { return system_root_; }
  const std::filesystem::path& app_data_dir() const { return app_data_dir_; }
  // The folder shared with the After Effects panel.
  const std::filesystem::path& bridge_dir() const { return bridge_dir_; }
  const std::string& unsaved_key() const { return unsaved_key_; }
  const std::optional<std::string>& current_project() const { return current_project_; }

  // settings.json as it stands; {"projectFilesEnabled": true} when missing.
  Result<Json> settings() const;
  // The layout for a project path (checked with project_path) or for none.
  Result<Paths> paths(const std::optional<std::string>& project) const;
  Result<Paths> current_paths() const { return paths(current_project_); }
  // Stores the setting in settings.json, keeping its other members.
  Result<Paths> set_project_files_enabled(bool enabled);

  // <system root>/cache/projects/<SHA-256 of the project path, or of the
  // unsaved-project key>. Creates nothing.
  std::filesystem::path cache_project(const std::optional<std::string>& project) const;
  // Makes the project (normal form) current; a saved project giving way to
  // none gets a fresh unsaved-project key.
  void select_project(std::optional<std::string> project);

  // Brings the system tree up to date and answers the current layout. The
  // Skills folder of the application resources is copied into builtin/skills.
  Result<Paths> initialize(const std::optional<std::string>& account_id,
                           const std::filesystem::path& bundled_skills);

  // Creates the project's folders and an empty CORVI.md where missing.
  Result<Paths> ensure_project(const std::optional<std::string>& project);
  // Selects the project path (checked) or none, then ensure_project.
  Result<Paths> ensure_project_dirs(const std::optional<std::string>& aep_path);
  // Copies the current project's cache, then the new project's own cache,
  // into the new project's folder and makes it current.
  Result<Paths> migrate(std::string_view aep_path);
  // The migration after a save, from the project it was saved from; the
  // current project is restored when it fails.
  Result<Paths> project_saved(const Result<std::optional<SavedProject>>& saved);
  // Writes assets/<name>.<extension> of the current project privately.
  Result<std::filesystem::path> write_asset_extension(std::string_view name, std::string_view bytes,
                                                      std::string_view extension);

  // The notes record {projectName, projectPath, projectRoot, text} of the
  // project the runtime reported.
  Result<Json> settings_project_notes(const Json& project_info) const;
  Status write_settings_project_notes(const Json& project_info, const NotesSave& save);
  // {"builtin", "project"}: the two texts of the system prompt.
  Result<Json> prompt_sources() const;

  // Account memory: Markdown files under accounts/<id>/memory, named by
  // their "/"-joined relative path.
  Result<std::filesystem::path> memory_root(std::string_view account_id) const;
  Result<std::filesystem::path> memory_path(std::string_view account_id, std::string_view name) const;
  Result<std::vector<std::string>> list_memory(const std::string& account_id) const;
  Result<std::string> read_memory(const std::string& account_id, const std::string& name) const;
  // Both refuse when the file no longer holds `expected`.
  Status write_memory(const std::string& account_id, const std::string& name, const std::string& content,
                      const std::string& expected);
  Status delete_memory(const std::string& account_id, const std::string& name, const std::string& expected);
  // Appends one line to MEMORY.md; false when the line already stands.
  Result<bool> remember(const std::string& account_id, const std::string& text);
  // The agent's notes: the answer {ok, data | error}, or a store failure.
  Result<Json> remember_v2(const RememberRequest& request);
  // Records the project of the request as current, then remember_v2.
  Result<Json> remember_in_project(const RememberRequest& request);

  // The user profile {"text"} of accounts/<id>/profile.json.
  Result<std::filesystem::path> profile_path(std::string_view account_id) const;
  // A damaged one is kept aside and the read fails once with kProfileSetAside.
  Result<Json> read_profile(const std::string& account_id) const;
  Result<Json> write_profile(const std::string& account_id, const std::string& text);
  // write_profile, refused when the stored text is not `expected`.
  Result<Json> write_profile_expected(const std::string& account_id, const std::string& text,
                                      const std::optional<std::string>& expected);

  // The interface's recent references, kept as opaque objects.
  Result<std::filesystem::path> recent_refs_path(std::string_view account_id) const;
  Result<std::vector<Json>> read_recent_refs(const std::string& account_id) const;
  Status write_recent_refs(const std::string& account_id, const std::vector<Json>& references);

  // The memory sync: sync names "profile", "dock" and "memory/<name>".
  Result<std::filesystem::path> sync_path(std::string_view account_id, std::string_view name) const;
  Result<std::filesystem::path> sync_account_path(std::string_view account_id, std::string_view file) const;
  Result<Json> sync_read_json(std::string_view account_id, std::string_view file) const;
  Result<std::optional<std::string>> sync_content(const std::string& account_id, std::string_view name) const;
  Result<Json> sync_snapshot(const std::string& account_id) const;
  Status sync_commit(const std::string& account_id, const Json& request);
  // The two above with the Dock mirror reconciled around them.
  SyncOutcome<Json> memory_sync_snapshot(const std::string& account_id);
  SyncOutcome<std::monostate> memory_sync_commit(const std::string& account_id, const Json& request);

  DockMirror& dock_mirror() { return dock_mirror_; }
  Result<bool> dock_mirror_reconcile(const std::string& account_id, bool remember);
  Result<bool> dock_mirror_poll_pass();

 private:
  std::filesystem::path system_root_;
  std::filesystem::path app_data_dir_;
  std::filesystem::path bridge_dir_;
  std::string unsaved_key_;
  std::optional<std::string> current_project_;
  DockMirror dock_mirror_;
};

// What the store needs of the runtime commands. An unset member stands for a
// runtime that is not there: no open project.
struct OpenProject {
  // The open After Effects project's information, or the reason there is none.
  std::function<Result<Json>(const framework::AppHandle&)> current_memory_project;
  // The project information the runtime reports ({"projectPath": text or
  // null}), or why it cannot say.
  std::function<Result<Json>(const framework::AppHandle&)> reported_project;
};

// The registered store.
class CorviFilesState {
 public:
  CorviFilesState(CorviFiles files, OpenProject open_project)
      : files_("Corvi files lock poisoned", std::move(files)), open_project_(std::move(open_project)) {}
  const OpenProject& open_project() const { return open_project_; }
  DockPoll& dock_poll() { return dock_poll_; }
  // The store behind its lock; only with_files runs on it.
  PoisonableMutex<CorviFiles>& files() { return files_; }

 private:
  DockPoll dock_poll_;
  PoisonableMutex<CorviFiles> files_;
  const OpenProject open_project_;
};

namespace detail {
// The registered store, or null before init.
std::shared_ptr<CorviFilesState> registered(const framework::AppHandle& app);
}  // namespace detail

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

// Runs one CorviFiles member under the store's lock and answers its result: a
// Result as it is, a void member as success, any other value as a copy.
// Fails with "Corvi files are not initialized" or "Corvi files lock
// poisoned"; a member that throws poisons the lock for the life of the
// process.
template <class Operation, class... Args>
requires std::is_member_function_pointer_v<Operation> && std::invocable<Operation, CorviFiles&, Args...>
auto with_files(const framework::AppHandle& app, Operation operation, Args&&... args) {
  using R = std::invoke_result_t<Operation, CorviFiles&, Args...>;
  using Out = std::conditional_t<
      std::is_void_v<R>, Status,
      std::conditional_t<IsResult<std::decay_t<R>>::value, std::decay_t<R>, Result<std::decay_t<R>>>>;
  const auto state = detail::registered(app);
  if (!state) return Out(fail("Corvi files are not initialized"));
  return state->files().run([&](CorviFiles& files) -> Out {
    if constexpr (std::is_void_v<R>) {
      std::invoke(operation, files, std::forward<Args>(args)...);
      return Out{};
    } else {
      return Out(std::invoke(operation, files, std::forward<Args>(args)...));
    }
  });
}

inline constexpr std::chrono::milliseconds kDockPollInterval{500};

// Builds the store from the framework's paths and registers it; removes the
// legacy knowledge folders of the application-data folder; starts the Dock
// mirror's poll. Once, in setup.
Status init(const framework::AppHandle& app, OpenProject open_project = {},
            std::chrono::milliseconds dock_poll_interval = kDockPollInterval);
// Stops the Dock mirror's poll; at exit.
void shutdown(const framework::AppHandle& app);

// The memory sync as the interface and the harness call it; they tell the
// interface when the Dock mirror changed an account copy. Block.
Result<Json> memory_sync_snapshot(const framework::AppHandle& app, const std::string& account_id);
Status memory_sync_commit(const framework::AppHandle& app, const std::string& account_id,
                          const Json& request);

// The notes answer for the agent's remember tool and the interface; never an
// error. Asks the runtime for the open project in the "project" scope. Blocks.
Json remember_memory(const framework::AppHandle& app, RememberRequest request);

// "corvi-memory-changed" to every window; a failed emission is dropped.
void emit_memory_changed(const framework::AppHandle& app, const Json& payload);

// The registered state's OpenProject, with the stand-ins for unset members.
Result<Json> current_memory_project(const framework::AppHandle& app);
// Makes the current project the one the runtime reports. When the runtime
// cannot say, the store keeps its project and the failure is returned.
Status refresh_corvi_files_project(const framework::AppHandle& app);

Result<std::filesystem::path> system_root(const framework::AppHandle& app);
// The current project's files folder; creates nothing.
Result<std::filesystem::path> project_root(const framework::AppHandle& app);

// The Skills that ship with the application: CorviSkills, else
// resources/CorviSkills, under the resource folder.
Result<std::filesystem::path> bundled_skill_resource_root(const framework::AppHandle& app);
// Creates and refreshes the system tree (and the account's files when given)
// under the lock; the layout of the current project.
Result<Paths> initialize_storage(const framework::AppHandle& app,
                                 const std::optional<std::string>& account_id);
// Both run initialize_storage first.
Result<std::filesystem::path> skills_root(const framework::AppHandle& app);
Result<std::filesystem::path> builtin_skills_root(const framework::AppHandle& app);

// Takes the runtime's project information ({"projectPath": text or null}) as
// the current project.
Status observe_project(const framework::AppHandle& app, const Json& project_info);
// The save a "save_project" tool result reports: none when it reports no
// saved path.
Result<std::optional<SavedProject>> saved_project(const Json& tool_result);
Result<Paths> project_saved(const framework::AppHandle& app,
                            const Result<std::optional<SavedProject>>& saved);
// assets/<name>.png and assets/<name>.glb of the current project.
Result<std::filesystem::path> write_asset(const framework::AppHandle& app, std::string_view name,
                                          std::string_view bytes);
Result<std::filesystem::path> write_glb_asset(const framework::AppHandle& app, std::string_view name,
                                              std::string_view bytes);

}  // namespace corvi_files
