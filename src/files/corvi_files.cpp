/*
 * Works out where the store keeps things and which project is current, and connects that state to
 * the application. init builds the store, registers it and starts the Dock poll. Later calls find
 * the registered state and run one member under its lock through with_files. A project reported by
 * the runtime passes through observe_project into select_project, and paths turns the stored
 * choice into a folder on request. The runtime callbacks are called before the lock is taken, so a
 * slow answer does not hold up the store.
 */
#include "files/corvi_files.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "common/damaged_file.h"
#include "common/text.h"
#include "files/file_reads.h"
#include "files/path_safety.h"
#include "files/private_files.h"
#include "files/project_path.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace corvi_files {
namespace {

using path_safety::display_path;

constexpr std::string_view kUnavailable = "AE connection unavailable";

// "unsaved-<pid>-<time since the epoch>", in the clock unit given.
template <class Unit>
std::string make_unsaved_key() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which becomes 0 so that the key gains no
  // second minus sign.
  const auto count = std::max<std::int64_t>(0, std::chrono::duration_cast<Unit>(since_epoch).count());
  return fmt::format("unsaved-{}-{}", ::getpid(), count);
}

// The folders of earlier versions' knowledge feature; a link goes alone.
Status remove_legacy_entries(const fs::path& app_data) {
  // On a file system that ignores case, the first two names are the same entry, and the second
  // round just finds it gone.
  for (const char* name : {"knowledge", "Knowledge", "KnowledgePackages"}) {
    const fs::path entry = app_data / name;
    struct stat status {};
    // lstat looks at the entry itself, so a link to a folder takes the remove branch below and its
    // target keeps its contents.
    if (::lstat(entry.c_str(), &status) != 0) {
      if (errno == ENOENT) continue;
      return fail(errno_text());
    }
    std::error_code error;
    if (S_ISDIR(status.st_mode)) {
      fs::remove_all(entry, error);
    } else {
      fs::remove(entry, error);
    }
    if (error) return fail(error.message());
  }
  return {};
}

}  // namespace

namespace detail {

std::shared_ptr<CorviFilesState> registered(const framework::AppHandle& app) {
  return app.try_state<CorviFilesState>();
}

}  // namespace detail

using detail::registered;

Json Paths::to_json() const {
  return Json{
      {"systemRoot", display_path(system_root)},
      {"settings", display_path(settings)},
      {"skills", display_path(skills)},
      {"builtin", display_path(builtin)},
      {"accounts", display_path(accounts)},
      {"cache", display_path(cache)},
      {"projectRoot", display_path(project_root)},
      {"projectFilesEnabled", project_files_enabled},
      {"projectIsCached", project_is_cached},
  };
}

// dock_mirror_ is built from the member bridge_dir_, because the parameter has been moved from by
// then. This relies on bridge_dir_ being declared before dock_mirror_ in the class.
CorviFiles::CorviFiles(fs::path system_root, fs::path app_data_dir, fs::path bridge_dir,
                       std::string unsaved_key)
    : system_root_(std::move(system_root)),
      app_data_dir_(std::move(app_data_dir)),
      bridge_dir_(std::move(bridge_dir)),
      unsaved_key_(std::move(unsaved_key)),
      dock_mirror_(bridge_dir_) {}

// Although const, this can change the disk: a damaged file is set aside and the call fails with
// the report. Callers that must go on regardless wrap it in past_report, as paths does.
Result<Json> CorviFiles::settings() const {
  const fs::path path = system_root_ / "settings.json";
  CORVI_TRY_STATUS(reject_links(path));
  CORVI_TRY(bytes, file_reads::read_if_exists(path));
  if (!bytes) return Json{{"projectFilesEnabled", true}};
  auto value = json_policy::parse(*bytes);
  std::string damage = value ? "" : value.error();
  if (value) {
    const auto found = value->is_object() ? value->find("projectFilesEnabled") : value->end();
    // A missing projectFilesEnabled is fine, since readers supply true, but
    // {"projectFilesEnabled": "yes"} counts as damage. Readers can therefore take the value as a
    // boolean without checking its type.
    if (value->is_object() && (found == value->end() || found->is_boolean())) return std::move(*value);
    damage = "it is not a settings object";
  }
  CORVI_TRY(kept, damaged_file::keep_aside(path,
                                           {.code = kSettingsSetAside,
                                            .what = "settings.json",
                                            .then = "the default settings apply until a setting is changed"},
                                           damage));
  return fail(std::move(kept.report));
}

Result<Paths> CorviFiles::paths(const std::optional<std::string>& project) const {
  std::optional<std::string> checked;
  if (project) {
    CORVI_TRY(normal, project_path(*project));
    checked = std::move(normal);
  }
  // The layout does not wait on a damaged settings file: once it is set aside
  // (and reported to whoever asks for the settings), the defaults apply.
  CORVI_TRY(current_settings, damaged_file::past_report([&] { return settings(); }));
  const bool enabled = current_settings.value("projectFilesEnabled", true);
  Paths out{
      .system_root = system_root_,
      .settings = system_root_ / "settings.json",
      .skills = system_root_ / "skills",
      .builtin = system_root_ / "builtin",
      .accounts = system_root_ / "accounts",
      .cache = system_root_ / "cache",
      .project_files_enabled = enabled,
  };
  if (enabled && checked) {
    // For /work/intro.aep the root is /work/.corvi-files, so projects saved in the same folder
    // share it.
    const fs::path folder = fs::path(*checked).parent_path();
    if (folder.empty()) return fail("Missing project directory");
    out.project_root = folder / ".corvi-files";
    out.project_is_cached = false;
  } else {
    // Reached with project files switched off or with no saved project; project_is_cached keeps
    // its default of true.
    out.project_root = cache_project(checked);
  }
  return out;
}

Result<Paths> CorviFiles::set_project_files_enabled(bool enabled) {
  // Calls settings directly, not through past_report, so a damaged file fails this call instead of
  // being silently replaced by defaults. A repeated call starts from the default object.
  CORVI_TRY(current_settings, settings());
  current_settings["projectFilesEnabled"] = enabled;
  CORVI_TRY_STATUS(private_files::atomic_write_private_file(system_root_ / "settings.json",
                                                            json_policy::pretty(current_settings)));
  return current_paths();
}

// The hash names the folder, so any change to how the key is spelled cuts projects off from their
// existing caches. Paths with a drive letter or a leading double slash are lowered, so
// C:\Work\A.aep and c:/work/a.aep share one cache, while /Work/A.aep keeps its case.
fs::path CorviFiles::cache_project(const std::optional<std::string>& project) const {
  std::string key = project.value_or(unsaved_key_);
  std::ranges::replace(key, '\\', '/');
  if ((key.size() > 1 && key[1] == ':') || key.starts_with("//")) key = text::lower(key);
  return system_root_ / "cache" / "projects" / crypto::sha256_hex(key);
}

void CorviFiles::select_project(std::optional<std::string> project) {
  // A fresh key, so the next unsaved project does not inherit the last one's files.
  if (current_project_ && !project) unsaved_key_ = make_unsaved_key<std::chrono::nanoseconds>();
  current_project_ = std::move(project);
}

Status init(const framework::AppHandle& app, OpenProject open_project,
            std::chrono::milliseconds dock_poll_interval) {
  const auto home = app.paths().home_dir();
  if (!home) return fail("unknown path");
  CORVI_TRY(app_data, app.paths().app_data_dir());
  // Links are refused before the removal below, which deletes whole folders beneath this path.
  CORVI_TRY_STATUS(reject_links(app_data));
  CORVI_TRY_STATUS(remove_legacy_entries(app_data));
  CORVI_TRY(bridge, platform::bridge_dir());
  CorviFiles files(*home / ".corvi-files", std::move(app_data), std::move(bridge),
                   make_unsaved_key<std::chrono::milliseconds>());
  auto state = std::make_shared<CorviFilesState>(std::move(files), std::move(open_project));
  // A second init stops here, before a second poll could start.
  if (!app.manage(state)) return fail("Corvi files are already initialized");
  // Failures are dropped: the next pass starts over from the files.
  state->dock_poll().start(dock_poll_interval, [app] {
    // The poll holds the application handle and looks the store up on each pass. The event goes
    // out after with_files has returned, so the lock is free for whoever reacts to it.
    const auto changed = with_files(app, &CorviFiles::dock_mirror_poll_pass);
    if (changed && *changed) emit_memory_changed(app, Json(nullptr));
  });
  return {};
}

void shutdown(const framework::AppHandle& app) {
  // Before init there is nothing to stop. Stopping waits for a running pass, and that pass takes
  // the store's lock, so never call this while holding it.
  if (const auto state = registered(app)) state->dock_poll().stop();
}

void emit_memory_changed(const framework::AppHandle& app, const Json& payload) {
  // A window that cannot be told misses one refresh; the change stands.
  [[maybe_unused]] const Status emitted = app.emit("corvi-memory-changed", payload);
}

Result<Json> current_memory_project(const framework::AppHandle& app) {
  const auto state = registered(app);
  if (!state) return fail("Corvi files are not initialized");
  if (!state->open_project().current_memory_project) return fail(std::string(kUnavailable));
  return state->open_project().current_memory_project(app);
}

Status refresh_corvi_files_project(const framework::AppHandle& app) {
  const auto state = registered(app);
  if (!state) return fail("Corvi files are not initialized");
  // Without a runtime no project is open.
  if (!state->open_project().reported_project) return observe_project(app, Json{{"projectPath", nullptr}});
  CORVI_TRY(reported, state->open_project().reported_project(app));
  return observe_project(app, reported);
}

Result<fs::path> system_root(const framework::AppHandle& app) {
  return with_files(app, &CorviFiles::system_root);
}

Result<fs::path> project_root(const framework::AppHandle& app) {
  CORVI_TRY(paths, with_files(app, &CorviFiles::current_paths));
  return paths.project_root;
}

Status observe_project(const framework::AppHandle& app, const Json& project_info) {
  const Json* reported = project_info.is_object() && project_info.contains("projectPath")
                             ? &project_info.at("projectPath")
                             : nullptr;
  // A missing projectPath is an error, whereas null or an empty string means that no project is
  // open. Treating a malformed report as null would drop the current project and change the
  // unsaved key.
  if (reported == nullptr || !(reported->is_string() || reported->is_null()))
    return fail("Runtime project info is missing projectPath");
  std::optional<std::string> project;
  if (reported->is_string() && !reported->get_ref<const std::string&>().empty()) {
    // The path is normalised before the lock is taken, and a refused path leaves the current
    // project as it was.
    CORVI_TRY(normal, project_path(reported->get_ref<const std::string&>()));
    project = std::move(normal);
  }
  return with_files(app, &CorviFiles::select_project, std::move(project));
}

}  // namespace corvi_files
