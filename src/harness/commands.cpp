/*
 * Turns the interface's harness commands into JSON lines for the sidecar and ties the sidecar's
 * manager into the application. A typical command reads its arguments, builds one line with a type
 * and a session, and passes it to the manager's `send`, which validates and writes it. Starting a
 * session does more: it settles the folders, starts or joins the process and then sends the line.
 * `start` must have registered the shared state before a command runs, since `state` aborts the
 * process without it.
 */
#include "harness/commands.h"

#include <chrono>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "common/json_policy.h"
#include "common/log.h"
#include "common/safe_id.h"
#include "harness/harness_texts.h"

namespace fs = std::filesystem;

namespace harness {
namespace {

using framework::AppHandle;
using framework::arg;
using framework::CommandCall;
using framework::optional_arg;
using harness_sidecar::HarnessManager;
using json_policy::member_or_null;

HarnessManager& manager(const AppHandle& app) {
  return *state(app).manager;
}

// Sends one prepared line; the commands run on the blocking pool.
Result<Json> send(const AppHandle& app, Json line) {
  // Success means the manager took the line, not that the sidecar acted on it. The manager also
  // reports success when the host decides that nothing has to go out.
  CORVI_TRY_STATUS(manager(app).send(std::move(line)));
  return Json(nullptr);
}

// Shared by session start and trace export, so both look below the same folder. Fails when the
// home folder cannot be found.
Result<fs::path> trace_root(const AppHandle& app) {
  CORVI_TRY(home, app.paths().home_dir());
  return home / ".corvi-files" / "cache" / "traces";
}

// The configuration counts only with a real boolean `true`; a string or a number is passed over. A
// `false` there does not switch off the environment variable: with `CORVI_PERF_BASELINE=1` the
// result is still true.
bool perf_baseline(const Json& config) {
  if (const Json& flag = member_or_null(config, "perfBaseline"); flag.is_boolean() && flag.get<bool>())
    return true;
  const char* variable = std::getenv("CORVI_PERF_BASELINE");
  return variable != nullptr && std::string_view(variable) == "1";
}

Result<Json> harness_status(const AppHandle& app, const CommandCall& /*call*/) {
  return manager(app).status().to_json();
}

Result<Json> harness_warmup(const AppHandle& app, const CommandCall& /*call*/) {
  // No session token exists yet. A later session start calls `start_process` again with its own
  // token.
  CORVI_TRY_STATUS(start_process(app, std::nullopt));
  return Json(nullptr);
}

// The steps build on one another: project, folders, configuration, validation, trace root,
// process, line. A failure returns at that step, so the sidecar hears of a session only after its
// folders exist.
Result<Json> harness_start_session(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(config, arg<Json>(call, "config"));
  if (!config.is_object()) return fail("Invalid harness config");
  // Taken before the folder work and the process start, so the measured latency includes both.
  const auto started = std::chrono::steady_clock::now();
  const std::optional<std::string> account_id =
      json_policy::optional_text(member_or_null(config, "accountId"));
  const Neighbours& neighbours = state(app).neighbours;

  CORVI_TRY_STATUS(neighbours.refresh_project(app));
  CORVI_TRY(paths, neighbours.ensure_system_dirs(app, account_id));
  // The resolved roots replace whatever the page sent under these names. A root absent from
  // `paths` becomes null, which the next check catches for the project root.
  config["systemRoot"] = member_or_null(paths, "systemRoot");
  config["projectRoot"] = member_or_null(paths, "projectRoot");
  const std::string* project_root = json_policy::text(config["projectRoot"]);
  if (project_root == nullptr) return fail("Missing project root");
  // `create_directories` also returns false when the folder already exists, so the error code
  // decides: an existing folder gives false with no error and passes.
  if (std::error_code error; !fs::create_directories(*project_root, error) && error)
    return fail(error.message());

  Json line = {{"type", "session.start"}, {"config", config}};
  // `send` validates again, but checking here refuses a bad configuration before a process is
  // started for it. Validation gives an absent session ID and a malformed one the same error, so
  // the absent one gets its own message.
  if (Status valid = harness_sidecar::validate(line); !valid) {
    if (!config.contains("sessionId")) return fail(interface_locale::say(kMissingConfigMember, "sessionId"));
    return fail(std::move(valid.error()));
  }
  // Validation has shown the ID to be text, so the dereference holds. `line` took a copy of
  // `config`, which stays usable here.
  const std::string session_id = *json_policy::text(config["sessionId"]);
  HarnessManager& harness = manager(app);
  if (perf_baseline(config))
    harness.arm_start_latency(session_id, started,
                              json_policy::count(member_or_null(config, "perfStartedAtMs")));
  // An unknown home folder clears the trace root instead of failing the session start.
  harness.with_host([&](harness_host::HarnessHost& host) {
    const auto root = trace_root(app);
    host.set_trace_root(root ? std::optional(*root) : std::nullopt);
  });

  Status sent = start_process(app, json_policy::optional_text(member_or_null(config, "sessionToken")));
  if (sent) sent = harness.send(std::move(line));
  if (!sent) {
    // Without this a session that did not start would leave its latency measurement armed. The
    // call is made whether or not one was armed.
    harness.drop_start_latency(session_id);
    return fail(std::move(sent.error()));
  }
  return Json(nullptr);
}

Result<Json> harness_prepare_turn(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(session_id, arg<std::string>(call, "sessionId"));
  CORVI_TRY(token, optional_arg<std::string>(call, "sessionToken"));
  Json line = {{"type", "session.prepare"}, {"sessionId", session_id}};
  // Left out when absent, because validation accepts a line without the token but refuses a blank
  // or null one.
  if (token) line["sessionToken"] = *token;
  return send(app, std::move(line));
}

// harness_select_session and harness_close_session: a line of the type and the session.
template <const char* Type>
Result<Json> session_line(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(session_id, arg<std::string>(call, "sessionId"));
  return send(app, Json{{"type", Type}, {"sessionId", session_id}});
}
// Named arrays with static storage, because a string literal cannot be a template argument for a
// `const char*` parameter.
constexpr char kSelect[] = "session.select";
constexpr char kClose[] = "session.close";

// "turn.send" or, with a message id, "turn.inject".
Result<Json> turn_line(const AppHandle& app, const CommandCall& call, std::string_view type) {
  CORVI_TRY(session_id, arg<std::string>(call, "sessionId"));
  CORVI_TRY(run_id, arg<std::string>(call, "runId"));
  CORVI_TRY(prompt, arg<std::string>(call, "prompt"));
  CORVI_TRY(images, optional_arg<Json>(call, "images"));
  CORVI_TRY(video, optional_arg<bool>(call, "videoAttached"));
  // Absent images become an empty array and an absent video flag becomes false, so the line
  // carries both members either way.
  Json line = {{"type", type},
               {"sessionId", session_id},
               {"runId", run_id},
               {"prompt", prompt},
               {"images", images.value_or(Json::array())},
               {"videoAttached", video.value_or(false)}};
  // A new turn names its model; an injected message names its own ID instead, which `validate`
  // checks.
  if (type == "turn.send") {
    CORVI_TRY(model, arg<std::string>(call, "model"));
    line["model"] = model;
  } else {
    CORVI_TRY(message_id, arg<std::string>(call, "messageId"));
    line["messageId"] = message_id;
  }
  return send(app, std::move(line));
}

Result<Json> harness_send_turn(const AppHandle& app, const CommandCall& call) {
  return turn_line(app, call, "turn.send");
}

Result<Json> harness_inject(const AppHandle& app, const CommandCall& call) {
  return turn_line(app, call, "turn.inject");
}

// Keeps the member in the line as an explicit null when the caller gave no generation.
Json generation_or_null(const std::optional<std::uint64_t>& generation) {
  return generation ? Json(*generation) : Json();
}

Result<Json> harness_answer(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(session_id, arg<std::string>(call, "sessionId"));
  CORVI_TRY(request_id, arg<std::string>(call, "requestId"));
  CORVI_TRY(answer, arg<std::string>(call, "answer"));
  CORVI_TRY(generation, optional_arg<std::uint64_t>(call, "generation"));
  return send(app, Json{{"type", "answer"},
                        {"sessionId", session_id},
                        {"requestId", request_id},
                        {"answer", answer},
                        {"generation", generation_or_null(generation)}});
}

Result<Json> harness_tool_result(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(session_id, arg<std::string>(call, "sessionId"));
  CORVI_TRY(request_id, arg<std::string>(call, "requestId"));
  CORVI_TRY(output, arg<Json>(call, "output"));
  CORVI_TRY(tools, optional_arg<Json>(call, "tools"));
  CORVI_TRY(generation, optional_arg<std::uint64_t>(call, "generation"));
  CORVI_TRY(pending_question, optional_arg<Json>(call, "pendingQuestion"));
  // This path bypasses the manager's `send` and so its validation, which is why the IDs and the
  // question are checked here.
  if (pending_question) {
    // A plan update waiting for the user's approval: recorded, nothing written.
    if (!safe_id::valid(session_id) || !safe_id::valid(request_id) || !pending_question->is_object())
      return fail("Invalid plan wait");
    CORVI_TRY_STATUS(manager(app).with_host([&](harness_host::HarnessHost& host) {
      return host.waiting(session_id, generation, request_id, std::move(*pending_question));
    }));
    return Json(nullptr);
  }
  Json line = {{"type", "tool.result"},
               {"sessionId", session_id},
               {"requestId", request_id},
               {"output", std::move(output)},
               {"generation", generation_or_null(generation)}};
  // Added only when given, so the sidecar can tell no tool list from an empty one.
  if (tools) line["tools"] = std::move(*tools);
  return send(app, std::move(line));
}

Result<Json> harness_cancel(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(session_id, arg<std::string>(call, "sessionId"));
  // The manager cancels the host's runs and the active turn itself before it sends the cancel
  // line.
  CORVI_TRY_STATUS(manager(app).cancel(session_id));
  return Json(nullptr);
}

}  // namespace

HarnessState& state(const AppHandle& app) {
  const auto found = app.try_state<HarnessState>();
  if (!found) {
    logging::line("Corvi: the harness state is used before it was registered");
    std::abort();
  }
  // The local handle ends with this function; the reference relies on the application keeping the
  // managed state.
  return *found;
}

Status start_process(const AppHandle& app, std::optional<std::string> session_token) {
  HarnessState& harness = state(app);
  CORVI_TRY(runtime, harness.neighbours.runtime_launch(app));
  // A script that cannot be resolved is passed on as an empty path, leaving the verdict to
  // `launch`.
  const auto script = app.paths().resolve_resource(kSidecarScript);
  CORVI_TRY(launch, harness_sidecar::launch(runtime, script.value_or(fs::path())));
  const auto log_path = harness_log::default_path();
  // Installed before `start`, so it is in place when a new child makes its first host request.
  if (harness.neighbours.host_executor) harness.manager->set_executor(harness.neighbours.host_executor(app));
  // Window events that cannot be sent are dropped.
  auto emitter = [app](const Json& record) {
    // The handle is captured by value because the manager keeps the emitter after this function
    // returns.
    [[maybe_unused]] const Status sent = app.emit(harness_sidecar::kHarnessEvent, record);
  };
  return harness.manager->start(launch, std::move(emitter),
                                log_path ? std::optional(*log_path) : std::nullopt, std::move(session_token));
}

// Starts no process; the first warmup or session start does that through `start_process`.
Status start(const AppHandle& app, Neighbours neighbours) {
  app.manage(std::make_shared<HarnessState>(
      HarnessState{harness_sidecar::HarnessManager::create(), std::move(neighbours)}));
  return {};
}

void stop(const AppHandle& app) {
  // Uses `try_state` because the application may exit before the state was registered, where
  // `state` would abort.
  if (const auto harness = app.try_state<HarnessState>()) harness->manager->shutdown();
}

Result<Json> export_trace(const AppHandle& app, std::string_view session_id) {
  // The files are read after the host lock is let go, as they are written.
  CORVI_TRY(root,
            manager(app).with_host([&](harness_host::HarnessHost& host) -> Result<std::filesystem::path> {
              // The root is normally set by a session start. An export before that sets it here,
              // and it stays set for later use.
              if (!host.trace_root()) {
                const auto root = trace_root(app);
                if (!root) return fail(root.error());
                host.set_trace_root(*root);
              }
              // Returned as a copy, so the export can read the files without touching the host.
              return *host.trace_root();
            }));
  return harness_trace::export_trace(root, session_id);
}

Status register_commands(CommandTable& table) {
  // Starting the process, folder work and writes that may wait for the sidecar run as blocking
  // commands; the status is just a snapshot.
  return table.add({
      {"harness_status", CommandMode::Sync, harness_status},
      {"harness_warmup", CommandMode::Blocking, harness_warmup},
      {"harness_start_session", CommandMode::Blocking, harness_start_session},
      {"harness_prepare_turn", CommandMode::Blocking, harness_prepare_turn},
      {"harness_select_session", CommandMode::Blocking, session_line<kSelect>},
      {"harness_close_session", CommandMode::Blocking, session_line<kClose>},
      {"harness_send_turn", CommandMode::Blocking, harness_send_turn},
      {"harness_inject", CommandMode::Blocking, harness_inject},
      {"harness_answer", CommandMode::Blocking, harness_answer},
      {"harness_tool_result", CommandMode::Blocking, harness_tool_result},
      {"harness_cancel", CommandMode::Blocking, harness_cancel},
  });
}

}  // namespace harness
