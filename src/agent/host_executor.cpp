/*
 * Runs the tool requests of the harness on the host and delivers their answers through the reply.
 * A runtime tool is first offered to a start that does not block; whatever that declines goes to
 * the blocking pool, where the full dispatch chooses between billing, runtime, core and server.
 * Both ways build the same request from the event and register it as a run task, so a cancelled
 * run is refused before its tool starts. The session's cached project folder is shared state:
 * changes to the project and refused paths invalidate it.
 */
#include "agent/host_executor.h"

#include <array>
#include <optional>
#include <string>

#include "agent/agent_state.h"
#include "agent/runtime_calls.h"
#include "agent/server_media.h"
#include "agent/session_backend.h"
#include "agent/session_project.h"
#include "agent/tool_registry.h"
#include "common/json_policy.h"
#include "common/run_registry.h"
#include "common/text.h"
#include "common/thread_pool.h"
#include "files/corvi_files.h"

namespace harness_execution {
namespace {

using json_policy::member_or_null;
using json_policy::text;

// Tool requests carry a request id and host controls a control id; when both are present the
// request id wins.
std::optional<std::string> request_id(const Json& payload) {
  if (const std::string* id = text(member_or_null(payload, "requestId"))) return *id;
  if (const std::string* id = text(member_or_null(payload, "controlId"))) return *id;
  return std::nullopt;
}

// Strips the prefix as often as it occurs, so "ae_ae_x" is looked up as "x". A name the registry
// does not know counts as not changing the project.
bool project_changing(std::string_view name) {
  while (name.starts_with("ae_"))
    name.remove_prefix(3);
  const tool_registry::HostTool* tool = tool_registry::find(name);
  return tool != nullptr && tool->changes_project;
}

// The refusal code may sit at `error.code` or one level deeper at `result.error.code`, so both
// places are checked.
bool path_refusal(const Json& answer) {
  constexpr std::string_view kRefused = "PATH_OUTSIDE_ALLOWED_ROOTS";
  return json_policy::text_equals(member_or_null(member_or_null(answer, "error"), "code"), kRefused) ||
         json_policy::text_equals(
             member_or_null(member_or_null(member_or_null(answer, "result"), "error"), "code"), kRefused);
}

// A runtime answer's effect on the session's project: a change made invalidates its folder.
void after_runtime(const framework::AppHandle& app, const Json& event, std::string_view tool_name,
                   const Json& answer) {
  // A tool that reports failure leaves the cached folder in place.
  if (project_changing(tool_name) &&
      json_policy::is_true(member_or_null(member_or_null(answer, "result"), "ok")))
    invalidate_project(app, event);
}

Result<Json> run_runtime(const framework::AppHandle& app, const Json& event,
                         const agent_tools::ExecuteMcpAgentToolRequest& request) {
  // A call that fails outright returns here, before its effect on the project is considered.
  CORVI_TRY(answer, runtime_calls::execute(app, request));
  after_runtime(app, event, request.tool_name, answer);
  return answer;
}

// The run task of a request, or the answer of a request whose run was cancelled before it started.
std::expected<run_registry::RunTaskGuard, Json> register_request(
    const agent_tools::ExecuteMcpAgentToolRequest& request) {
  run_registry::RunTaskGuard guard = run_registry::RUN_REGISTRY().register_tool(
      request.local_run_id, run_registry::RunTaskKind::CoreTool, request.tool_use_id);
  // The task is registered first and its token read afterwards, so a cancellation on either side
  // of the registration is seen. The caller must keep the guard for as long as the tool runs.
  if (!guard.token().is_cancelled()) return guard;
  return std::unexpected(Json{{"ok", false},
                              {"toolName", request.tool_name},
                              {"error", {{"code", "TOOL_CANCELLED"}, {"message", "Run cancelled"}}},
                              {"execution", {{"outcome", "not_started"}}}});
}

// Starts a runtime tool request on this thread when nothing of it waits: its
// answer then comes from the runtime's reader. False when it must run where
// blocking is allowed.
bool start_runtime(const framework::AppHandle& app, const Json& event,
                   const harness_sidecar::HostReply& reply) {
  const Json& payload = member_or_null(event, "payload");
  if (!json_policy::text_equals(member_or_null(event, "type"), "tool.invoke") ||
      !json_policy::text_equals(member_or_null(payload, "target"), "runtime"))
    return false;
  // A malformed request is declined, not answered: `execute` then builds it again on the pool and
  // reports the error from there.
  auto request = runtime_request(event);
  if (!request) return false;
  auto guard = register_request(*request);
  // The cancelled answer is the whole reply, so true is returned to keep the request from being
  // run a second time.
  if (!guard) {
    reply(std::move(guard.error()));
    return true;
  }
  // Only a tool that changes the project needs its event again, after the answer.
  Json kept = project_changing(request->tool_name) ? event : Json();
  // The guard moves into the callback, which keeps the run task registered after this function has
  // returned and until the answer is in.
  return runtime_calls::start(app, *request,
                              [app, event = std::move(kept), reply, name = request->tool_name,
                               guard = std::move(*guard)](Result<Json> answer) {
                                // The folder is invalidated before the reply, so a tool call
                                // prompted by this answer does not start from the old folder.
                                if (answer) after_runtime(app, event, name, *answer);
                                reply(std::move(answer));
                              });
}

// The folder becomes the tool's context; without one the tool gets no context at all, rather than
// an empty folder.
Json run_core_tool(const framework::AppHandle& app, const agent_tools::ExecuteMcpAgentToolRequest& request,
                   const tool_registry::HostTool* tool, std::optional<std::string> project_directory) {
  // The same request, with the ids a repeated call is known by.
  core_tools_request::ExecuteCorviCoreToolRequest core{
      .tool_use_id = request.tool_use_id,
      .tool_name = request.tool_name,
      .arguments = request.arguments,
      .local_run_id = request.local_run_id,
      .idempotency_key = request.idempotency_key,
      .context = project_directory
                     ? std::optional(core_tools_request::CoreToolContext{std::move(project_directory)})
                     : std::nullopt};
  // A name the registry does not know exactly may still be a core tool's once trimmed.
  if (tool == nullptr) tool = tool_registry::find(::text::trim(request.tool_name));
  // Nothing here fires this token, so it never stops the tool.
  const CancelToken never;
  return core_tools::execute_corvi_core_tool(app, core, tool ? tool->core : nullptr, &never);
}

// Tries the registered handler first, then tools that need no project files, and last those that
// work in the project folder. Only the last kind looks the folder up, so the others also run when
// no project can be found.
Result<Json> run_core(const framework::AppHandle& app, const Json& event, const Json& context,
                      const agent_tools::ExecuteMcpAgentToolRequest& request) {
  const tool_registry::HostTool* tool = tool_registry::find(request.tool_name);
  if (tool != nullptr && tool->target == tool_registry::Target::Core && tool->handler != nullptr)
    return tool->handler({.app = app, .event = event, .context = context, .request = request});
  if (tool == nullptr || !tool->project_files) return run_core_tool(app, request, tool, std::nullopt);

  CORVI_TRY(folder, project_directory(app, event));
  Json answer = run_core_tool(app, request, tool, folder);
  if (!path_refusal(answer)) return answer;
  // The project may have moved since the folder was cached.
  invalidate_project(app, event);
  // Looked up again even for a tool that is not rerun, so a failed lookup replaces the refusal as
  // the result.
  CORVI_TRY(fresh, project_directory(app, event));
  // Only tools marked for it run twice: a refusal in the old folder is followed by one attempt in
  // the fresh one, whose answer is final even if it is refused again. Other tools return their
  // first refusal.
  if (tool->rerun_after_refusal) return run_core_tool(app, request, tool, fresh);
  return answer;
}

}  // namespace

// Needs a request or control id, an owning run and a text tool name, and fails if one is missing.
// Arguments are passed on unchecked and may be null.
Result<agent_tools::ExecuteMcpAgentToolRequest> runtime_request(const Json& event) {
  const Json& payload = member_or_null(event, "payload");
  const std::optional<std::string> id = request_id(payload);
  if (!id) return fail("Missing tool use ID");
  const std::string* run_id = text(member_or_null(event, "runId"));
  if (run_id == nullptr) return fail("Missing owning run");

  const Json& tool_name = member_or_null(payload, "toolName");
  if (!tool_name.is_string()) return fail(json_policy::invalid_type(tool_name, "a string"));

  agent_tools::ExecuteMcpAgentToolRequest request;
  request.tool_name = tool_name.get<std::string>();
  request.arguments = member_or_null(payload, "arguments");
  request.local_run_id = *run_id;
  // Decides which run cancels the tool. A cancellation run id given in the payload wins; otherwise
  // background request "q7" gets "background-q7", which separates it from its owning run;
  // otherwise the owning run applies.
  if (const std::string* cancellation = text(member_or_null(payload, "cancellationRunId"))) {
    request.local_run_id = *cancellation;
  } else if (json_policy::is_true(member_or_null(payload, "background"))) {
    request.local_run_id = "background-" + *id;
  }
  // The key a repeated request is known by, from the run and the request.
  request.idempotency_key = *run_id + ":" + *id;
  // A request known only by its control id gets neither value, and the field keeps its default.
  if (const std::string* tool_use_id = text(member_or_null(payload, "toolUseId"))) {
    request.tool_use_id = *tool_use_id;
  } else if (const std::string* request_id = text(member_or_null(payload, "requestId"))) {
    request.tool_use_id = *request_id;
  }
  // Dividing as a double keeps fractions, so 1500 ms becomes 1.5 s. Without a valid count the
  // request's default timeout stays.
  if (const auto ms = json_policy::count(member_or_null(payload, "runtimeTimeoutMs")))
    request.timeout_seconds = static_cast<double>(*ms) / 1000.0;
  return request;
}

Result<Json> execute(const framework::AppHandle& app, const Json& event, const Json& context) {
  const Json& payload = member_or_null(event, "payload");
  // Must come before the request is built, since that would fail on a control without a tool name.
  // Billing is therefore not registered as a run task either.
  if (json_policy::text_equals(member_or_null(event, "type"), "host.control") &&
      json_policy::text_equals(member_or_null(payload, "kind"), "billing.register"))
    return register_billing(app, event, context);

  CORVI_TRY(request, runtime_request(event));
  // Held until this function returns, so the task stays registered while the tool runs.
  const auto guard = register_request(request);
  // The cancelled answer is returned as a successful result whose JSON says that nothing was
  // started, not as an error text.
  if (!guard) return guard.error();
  const Json& target = member_or_null(payload, "target");
  if (json_policy::text_equals(target, "runtime")) return run_runtime(app, event, request);
  if (json_policy::text_equals(target, "core")) return run_core(app, event, context, request);
  if (json_policy::text_equals(target, "server")) {
    const tool_registry::HostTool* tool = tool_registry::find(request.tool_name);
    if (tool != nullptr && tool->target == tool_registry::Target::Server)
      return tool->handler({.app = app, .event = event, .context = context, .request = request});
    // Server media refuses any other name in its own words.
    return harness_media::execute(app, event, context);
  }
  return fail("Invalid host execution target");
}

// The first attempt runs on the calling thread, so nothing in it may block.
void start(const framework::AppHandle& app, const Json& event, const Json& context,
           const harness_sidecar::HostReply& reply) {
  if (start_runtime(app, event, reply)) return;
  // The lambda copies its arguments, because the caller's references may be gone by the time the
  // pool runs it. The result of `execute`, value or error, goes to the reply.
  blocking_pool().post(
      [app, event, context, reply] { reply.settle([&] { return execute(app, event, context); }); });
}

// The returned function holds its own copy of the app handle, so it can outlive the reference
// passed in.
harness_sidecar::HostExecutor executor(const framework::AppHandle& app) {
  return [app](const Json& event, const Json& context, const harness_sidecar::HostReply& reply) {
    start(app, event, context, reply);
  };
}

}  // namespace harness_execution
