/*
 * Carries out one host execution event by passing it to the runtime, the core tools or the server
 * media code. execute takes billing registration aside, has runtime_request build the typed
 * request, registers it as a task of its run, and stops before the tool starts if that task is
 * already cancelled. The cached project folder is shared between calls: it is dropped after a tool
 * that changes the project succeeds, and after a core tool is refused a path.
 */
#include "tools/host_executor.h"

#include <array>
#include <optional>
#include <string>

#include "common/run_registry.h"
#include "files/corvi_files.h"
#include "harness/harness_json.h"
#include "tools/server_media.h"
#include "tools/session_backend.h"
#include "tools/session_project.h"
#include "tools/tools_state.h"

namespace harness_execution {
namespace {

using harness_json::member;
using harness_json::text;

// requestId wins when both are texts. The id ends up in the idempotency key and in the run id of a
// background call.
std::optional<std::string> request_id(const Json& payload) {
  if (const std::string* id = text(member(payload, "requestId"))) return *id;
  if (const std::string* id = text(member(payload, "controlId"))) return *id;
  return std::nullopt;
}

bool project_changing(std::string_view name) {
  // Repeated prefixes are stripped too: "ae_ae_save_project" is matched as "save_project".
  while (name.starts_with("ae_"))
    name.remove_prefix(3);
  static constexpr std::array<std::string_view, 4> kChanging = {"project_checkpoint", "reduce_project",
                                                                "save_project", "open_project"};
  return std::ranges::find(kChanging, name) != kChanging.end();
}

bool project_file_tool(std::string_view name) {
  return name == "copy_files" || name == "view_frames" || name == "compose_image" ||
         name == "corvi_run_skill";
}

// The refusal code can sit in the answer's own error or one level down, in the error of its
// result.
bool path_refusal(const Json& answer) {
  constexpr std::string_view kRefused = "PATH_OUTSIDE_ALLOWED_ROOTS";
  return harness_json::text_equals(member(member(answer, "error"), "code"), kRefused) ||
         harness_json::text_equals(member(member(member(answer, "result"), "error"), "code"), kRefused);
}

Result<Json> run_runtime(const framework::AppHandle& app, const Json& event,
                         const agent_tools::ExecuteMcpAgentToolRequest& request) {
  CORVI_TRY(answer, agent_tools::execute_mcp_agent_tool(app, request));
  // Only a result whose ok is true drops the cached project; a call that failed outright has
  // already returned above.
  if (project_changing(request.tool_name) && harness_json::is_true(member(member(answer, "result"), "ok")))
    invalidate_project(app, event);
  return answer;
}

Result<Json> run_core_tool(const framework::AppHandle& app,
                           const agent_tools::ExecuteMcpAgentToolRequest& request,
                           std::optional<std::string> project_directory) {
  return tools::state(app).neighbours.core_tool(
      app, tools::CoreToolCall{.tool_use_id = request.tool_use_id,
                               .tool_name = request.tool_name,
                               .arguments = request.arguments,
                               .local_run_id = request.local_run_id,
                               .idempotency_key = request.idempotency_key,
                               .project_directory = std::move(project_directory)});
}

Result<Json> run_core(const framework::AppHandle& app, const Json& event, const Json& context,
                      const agent_tools::ExecuteMcpAgentToolRequest& request) {
  const std::string& name = request.tool_name;
  if (name == "remember") {
    const Json& arguments = request.arguments;
    return corvi_files::remember_memory(
        app,
        corvi_files::RememberRequest{
            .account_id = harness_json::optional_text(member(context, "accountId")).value_or("__local__"),
            .text = harness_json::optional_text(member(arguments, "text")).value_or(""),
            .scope = harness_json::optional_text(member(arguments, "scope")).value_or("account"),
            .replaces = harness_json::optional_text(member(arguments, "replaces"))});
  }
  if (name == "consult_craft" || name == "suggest_craft")
    return tools::state(app).neighbours.craft_tool(app, event, context);
  // Tools that do not work on project files run without a folder, so they do not depend on a
  // project being found.
  if (!project_file_tool(name)) return run_core_tool(app, request, std::nullopt);

  CORVI_TRY(folder, project_directory(app, event));
  CORVI_TRY(answer, run_core_tool(app, request, folder));
  if (!path_refusal(answer)) return answer;
  // The project may have moved since the folder was cached.
  invalidate_project(app, event);
  CORVI_TRY(fresh, project_directory(app, event));
  // Only view_frames runs a second time, with the fresh folder. A refused copy_files, for one,
  // answers with its first refusal, but the stale folder is gone for later calls.
  if (name == "view_frames") return run_core_tool(app, request, fresh);
  return answer;
}

}  // namespace

Result<agent_tools::ExecuteMcpAgentToolRequest> runtime_request(const Json& event) {
  const Json& payload = member(event, "payload");
  const std::optional<std::string> id = request_id(payload);
  if (!id) return fail("Missing tool use ID");
  const std::string* run_id = text(member(event, "runId"));
  if (run_id == nullptr) return fail("Missing owning run");

  // Decides which run's cancellation stops the tool. An explicit cancellationRunId comes first;
  // otherwise a background call "t7" of run "r1" gets "background-t7", so cancelling "r1" does not
  // reach it. The idempotency key remains "r1:t7" in each case.
  Json local_run_id = *run_id;
  if (text(member(payload, "cancellationRunId")) != nullptr) {
    local_run_id = member(payload, "cancellationRunId");
  } else if (harness_json::is_true(member(payload, "background"))) {
    local_run_id = "background-" + *id;
  }
  // controlId is not used here: a call known only by that id has a null toolUseId, though its
  // idempotency key holds the id.
  Json tool_use_id = text(member(payload, "toolUseId"))   ? member(payload, "toolUseId")
                     : text(member(payload, "requestId")) ? member(payload, "requestId")
                                                          : Json();
  // Milliseconds become seconds, so 1500 gives 1.5; without a count the timeout stays null.
  Json timeout;
  if (const auto ms = harness_json::count(member(payload, "runtimeTimeoutMs")))
    timeout = static_cast<double>(*ms) / 1000.0;
  Json built = {{"toolName", member(payload, "toolName")},
                {"arguments", member(payload, "arguments")},
                {"localRunId", local_run_id},
                {"idempotencyKey", *run_id + ":" + *id},
                {"toolUseId", tool_use_id},
                {"timeoutSeconds", timeout}};
  return agent_tools::decode_request(built);
}

Result<Json> execute(const framework::AppHandle& app, const Json& event, const Json& context) {
  const Json& payload = member(event, "payload");
  // Comes before runtime_request, so a billing registration is not refused there for lacking a
  // tool use id or run.
  if (harness_json::text_equals(member(event, "type"), "host.control") &&
      harness_json::text_equals(member(payload, "kind"), "billing.register"))
    return register_billing(app, event, context);

  CORVI_TRY(request, runtime_request(event));
  // Held until the function returns, so the task stays registered while the tool runs.
  const run_registry::RunTaskGuard guard = run_registry::RUN_REGISTRY().register_tool(
      request.local_run_id, run_registry::RunTaskKind::CoreTool, request.tool_use_id);
  // Looked at after registering, so a run cancelled earlier is noticed too. "not_started" tells
  // the caller that the tool had no effect.
  if (guard.token().is_cancelled()) {
    return Json{{"ok", false},
                {"toolName", request.tool_name},
                {"error", {{"code", "TOOL_CANCELLED"}, {"message", "Run cancelled"}}},
                {"execution", {{"outcome", "not_started"}}}};
  }
  const Json& target = member(payload, "target");
  if (harness_json::text_equals(target, "runtime")) return run_runtime(app, event, request);
  if (harness_json::text_equals(target, "core")) return run_core(app, event, context, request);
  if (harness_json::text_equals(target, "server")) return harness_media::execute(app, event, context);
  return fail("Invalid host execution target");
}

harness_sidecar::HostExecutor executor(const framework::AppHandle& app) {
  // The handle is captured by copy, since the executor may outlive the reference passed in.
  return [app](const Json& event, const Json& context) { return execute(app, event, context); };
}

}  // namespace harness_execution
