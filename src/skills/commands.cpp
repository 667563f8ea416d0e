/*
 * Answers the application's Skill, Skill trash and delivered-file commands, leaving the work
 * itself to the modules it calls. A handler reads its arguments, works out the folders and state
 * file it needs, calls the module and returns JSON. It leaves at the first step that fails, so the
 * order of the steps decides which error the caller sees. One State, put into the application by
 * start, supplies the locks to handlers that change installed Skills or their state. It also holds
 * the token that stop cancels and the catalogue install receives.
 */
#include "skills/commands.h"

#include "backend/backend_client.h"
#include "backend/backend_command.h"
#include "backend/vadudoze_routes.h"
#include "common/damaged_file.h"
#include "common/json_policy.h"
#include "common/text.h"
#include "common/url_encoding.h"
#include "files/corvi_files.h"
#include "files/path_safety.h"
#include "framework/app_state.h"
#include "skills/local_files.h"
#include "skills/skill_catalogue.h"
#include "skills/skill_install.h"
#include "skills/skill_state.h"
#include "skills/skill_trash.h"
#include "skills/vadudoze.h"

namespace skills {
namespace {

namespace fs = std::filesystem;
using framework::AppHandle;
using framework::arg;
using framework::CommandCall;
using framework::optional_arg;

// Members of the `request` argument.
template <class T>
Result<T> request_field(const CommandCall& call, std::string_view key) {
  return framework::member_arg<T>(call, "request", key);
}

// For members a handler can do without: it gets an empty optional and picks its own fallback, as
// the toggle does when no version is sent.
template <class T>
Result<std::optional<T>> optional_request_field(const CommandCall& call, std::string_view key) {
  return framework::optional_member_arg<T>(call, "request", key);
}

// Handlers have to share this one State. Locks taken from separate copies would not keep two
// changes to the same Skill apart, and stop would cancel a token that no install is watching.
State& state(const AppHandle& app) {
  return *framework::state_or_default<State>(app);
}

// The folders a delivered file may lie in for this call. The project directory is optional, but
// one that is sent and fails the checks in delivery_roots fails the command; it is not dropped in
// favour of the other folders.
Result<std::vector<fs::path>> roots_of(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(project, optional_arg<std::string>(call, "aeProjectDirectory"));
  return local_files::delivery_roots(app, project);
}

Result<Json> list_local_skills(const AppHandle& app, const CommandCall& /*call*/) {
  CORVI_TRY(roots, skill_catalogue::skill_roots(app));
  CORVI_TRY(state_path, skill_state::skill_state_path(app));
  // A damaged state file is reported here, also when another reader found it.
  CORVI_TRY_STATUS(skill_state::read_state(state_path));
  // Comes after read_state so that damage found by that very read is already recorded when it is
  // asked for. An error here ends the command before recovery or listing touches anything.
  CORVI_TRY_STATUS(damaged_file::reported(skill_state::kSetAside));
  // The listing shows what a swap a kill interrupted settles to; one that
  // cannot settle now is logged and tried again by the next install.
  (void)skill_install::recover_installs(state(app).locks, roots.installed, state_path);
  // The enabled state is loaded again, after recovery, because recovery is given the same state
  // file and the copy read above may be out of date by now.
  return skill_catalogue::list_local_skills(roots, skill_state::load_skill_enabled_state(state_path));
}

// Opens one Skill's folder, or the folder that holds the installed Skills when no id is sent.
Result<Json> open_local_skill_folder(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(requested, optional_request_field<std::string>(call, "skillId"));
  std::optional<std::string> skill_id;
  // A blank id counts as none: "  " opens the folder of all Skills, while " abc " looks up "abc".
  if (requested && !text::trim(*requested).empty()) skill_id = std::string(text::trim(*requested));
  fs::path folder;
  if (skill_id) {
    CORVI_TRY(roots, skill_catalogue::skill_roots(app));
    CORVI_TRY(state_path, skill_state::skill_state_path(app));
    CORVI_TRY(found, skill_catalogue::resolve_local_skill_dir(
                         roots, skill_state::load_skill_enabled_state(state_path), *skill_id));
    folder = std::move(found);
  } else {
    CORVI_TRY(installed, corvi_files::skills_root(app));
    std::error_code error;
    // Creates the folder on first use, when nothing is installed yet and there would be nothing to
    // open. A folder that already exists is no error.
    fs::create_directories(installed, error);
    if (error)
      return failf("failed to create Skill folder {}: {}", path_safety::display_path(installed),
                   error.message());
    folder = std::move(installed);
  }
  if (auto opened = app.opener().open_url(url_encoding::file_url(folder.native())); !opened)
    return failf("failed to open Skill folder {}: {}", path_safety::display_path(folder), opened.error());
  return Json{{"ok", true}, {"path", path_safety::display_path(folder)}};
}

// Records the toggle in the local state file first and, for a Skill from the catalogue, reports it
// to the server afterwards. When the report fails the command returns that error, but the local
// change has been written and stays.
Result<Json> set_local_skill_enabled(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(config_value, arg<Json>(call, "config"));
  CORVI_TRY(skill_id, request_field<std::string>(call, "skillId"));
  CORVI_TRY(enabled, request_field<bool>(call, "enabled"));
  CORVI_TRY(given_version, optional_request_field<std::string>(call, "version"));
  CORVI_TRY(source, optional_request_field<std::string>(call, "source"));
  const std::string version = given_version.value_or(std::string(vadudoze_routes::kBaselineVersion));
  // The source is trimmed and lower-cased for this test only, so " VadudOze " reports too. The
  // comparison with "local" below is exact.
  const bool report = source && text::ascii_lower(text::trim(*source)) == "vadudoze";
  CORVI_TRY(state_path, skill_state::skill_state_path(app));
  // The current version is looked up inside the update, in the same JSON that is then changed, so
  // the lookup and the change work on one state.
  CORVI_TRY_STATUS(skill_state::update(state(app).locks, state_path, [&](Json& current) {
    std::optional<std::string> recorded;
    if (report) {
      // Three cases for the version passed on: a catalogue Skill gets the version sent, or the
      // baseline when none was; source "local" gets none; another source, or no source at all,
      // keeps the version already in the state.
      recorded = version;
    } else if (source != "local") {
      recorded = skill_state::skill_version(current, skill_id);
    }
    skill_state::set_skill_enabled_state(current, skill_id, enabled, std::move(recorded));
  }));
  Json answer{{"ok", true},
              {"skillId", skill_id},
              {"enabled", enabled},
              {"installState", nullptr},
              {"serverSynced", false}};
  // A toggle that is not reported ends here with serverSynced false and installState null. The
  // config has not been parsed by then, so its contents do not matter to a local toggle.
  if (!report) return answer;
  auto config = backend_client::BackendCommandConfig::from_json(config_value);
  if (!config) return fail(framework::argument_error(call.name, "config", config.error()));
  CORVI_TRY(client, backend_client::BackendCommandClient::create(std::move(*config)));
  CORVI_TRY(install_state,
            client.post("/api/vadudoze/install-state", Json{{"skillId", skill_id},
                                                            {"version", version},
                                                            {"status", enabled ? "enabled" : "disabled"}}));
  // Synced only when the server holds what was reported: an answer naming
  // another status leaves the server's state as it was.
  const Json& held = json_policy::member_or_null(install_state, "status");
  // An answer without a text status counts as agreement. With enabled true, "enabled" or no status
  // gives true and "disabled" gives false. This has to be read before the next line moves
  // install_state away, since held refers into it.
  answer["serverSynced"] = !held.is_string() || held.get<std::string>() == (enabled ? "enabled" : "disabled");
  answer["installState"] = std::move(install_state);
  return answer;
}

// Passes the installed folder along with the roots because a delivered Skill folder is also
// described by whether it is installed and whether its name is taken there.
Result<Json> describe_local_files(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(paths, arg<std::vector<std::string>>(call, "paths"));
  CORVI_TRY(roots, roots_of(app, call));
  CORVI_TRY(installed, corvi_files::skills_root(app));
  return local_files::describe_files(roots, paths, installed);
}

Result<Json> open_local_delivery_file(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(path, arg<std::string>(call, "path"));
  CORVI_TRY(roots, roots_of(app, call));
  CORVI_TRY(file, local_files::openable_delivery_path(roots, path));
  // Opens the resolved path that passed the checks, not the text the caller sent.
  CORVI_TRY_STATUS(app.opener().open_url(url_encoding::file_url(file.path.native())));
  return Json(nullptr);
}

Result<Json> read_local_delivery_expression(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(path, arg<std::string>(call, "path"));
  CORVI_TRY(roots, roots_of(app, call));
  CORVI_TRY(text, local_files::read_expression(roots, path));
  return Json(std::move(text));
}

Result<Json> install_local_skill(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(source, arg<std::string>(call, "sourceDir"));
  CORVI_TRY(roots, roots_of(app, call));
  CORVI_TRY(installed, corvi_files::skills_root(app));
  CORVI_TRY(state_path, skill_state::skill_state_path(app));
  // The source must lie inside a delivery root, like a delivered file. The installer gets the
  // resolved folder, so a relative path or one with ".." ends here.
  CORVI_TRY(resolved, local_files::resolve_delivery_path(roots, source));
  CORVI_TRY_STATUS(
      skill_install::install_local_skill_in_root(state(app).locks, resolved.path, installed, state_path));
  return Json(nullptr);
}

Result<Json> delete_local_skill(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(skill_id, request_field<std::string>(call, "skillId"));
  CORVI_TRY(installed, corvi_files::skills_root(app));
  CORVI_TRY(state_path, skill_state::skill_state_path(app));
  return skill_trash::delete_local_skill(state(app).locks, installed, state_path, skill_id);
}

Result<Json> list_trashed_skills(const AppHandle& app, const CommandCall& /*call*/) {
  CORVI_TRY(installed, corvi_files::skills_root(app));
  CORVI_TRY(state_path, skill_state::skill_state_path(app));
  return skill_trash::list_trashed_skills(installed, state_path);
}

Result<Json> permanently_delete_trashed_skill(const AppHandle& app, const CommandCall& call) {
  // The member is called skillId as in the other requests, but its value is handed on as the name
  // of an entry in the trash.
  CORVI_TRY(name, request_field<std::string>(call, "skillId"));
  CORVI_TRY(installed, corvi_files::skills_root(app));
  return skill_trash::permanently_delete_trashed_skill(installed, name);
}

Result<Json> empty_skill_trash(const AppHandle& app, const CommandCall& /*call*/) {
  CORVI_TRY(installed, corvi_files::skills_root(app));
  return skill_trash::empty_skill_trash(installed);
}

// A Skill version from the VadudOze catalogue.
Result<Json> backend_install_vadudoze_skill(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(config, backend_command::config_arg(call));
  CORVI_TRY(value, arg<Json>(call, "request"));
  auto request = vadudoze::VadudOzeInstallRequest::from_json(value);
  if (!request) return fail(framework::argument_error(call.name, "request", request.error()));
  // Both the locks and the token are members of the shared State, which is what lets stop reach an
  // install that is already running.
  State& held = state(app);
  return vadudoze::backend_install_vadudoze_skill(app, held.locks, held.stopping, config, *request);
}

}  // namespace

// Belongs before the first command, so that handlers and stop find the same State.
Status start(const AppHandle& app) {
  app.manage(std::make_shared<State>());
  return {};
}

// Only asks for the end: it returns without waiting for an install to notice.
void stop(const AppHandle& app) {
  state(app).stopping.cancel();
}

Status register_commands(CommandTable& table) {
  // Every one reads or writes files; the toggle's server report waits on the network.
  constexpr CommandMode kBlocking = CommandMode::Blocking;
  // The names are what callers send, so renaming one breaks them. The toggle is the only Async
  // entry; a new handler that touches files belongs with the blocking ones.
  return table.add({
      {"list_local_skills", kBlocking, list_local_skills},
      {"open_local_skill_folder", kBlocking, open_local_skill_folder},
      {"set_local_skill_enabled", CommandMode::Async, set_local_skill_enabled},
      {"describe_local_files", kBlocking, describe_local_files},
      {"open_local_delivery_file", kBlocking, open_local_delivery_file},
      {"read_local_delivery_expression", kBlocking, read_local_delivery_expression},
      {"install_local_skill", kBlocking, install_local_skill},
      {"delete_local_skill", kBlocking, delete_local_skill},
      {"list_trashed_skills", kBlocking, list_trashed_skills},
      {"permanently_delete_trashed_skill", kBlocking, permanently_delete_trashed_skill},
      {"empty_skill_trash", kBlocking, empty_skill_trash},
      {"backend_install_vadudoze_skill", kBlocking, backend_install_vadudoze_skill},
  });
}

}  // namespace skills
