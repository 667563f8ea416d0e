/*
 * Carries an agent's tool call from JSON request to wrapped answer. The blocking path is
 * decode_request, then refusal, then call, and the caller wraps the envelope with tool_response;
 * call checks nothing itself, so refusal has to come before it. The other path is start, which
 * does the check, the call and the wrapping in one go but works only from the cached tool list.
 * Both build the sidecar request through tool_call, so limits and ids are treated alike.
 */
#include "runtime/agent_tools.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "runtime/runtime_launch.h"
#include "runtime/tool_catalogue.h"
#include "runtime/tool_envelopes.h"

namespace agent_tools {
namespace {

using runtime_sidecar::SidecarManager;

// Needs both the name and the internal mark on the same entry; an unknown name is therefore not
// internal, and entries without a string name are passed over.
bool listed_internal(const std::vector<Json>& tools, std::string_view name) {
  return std::ranges::any_of(tools, [&](const Json& tool) {
    const auto found = tool.find("name");
    return found != tool.end() && found->is_string() && found->get_ref<const std::string&>() == name &&
           tool_catalogue::is_internal_tool(tool);
  });
}

runtime_sidecar::ToolCallRequest tool_call(const std::string& name, const ExecuteMcpAgentToolRequest& request,
                                           std::optional<std::vector<std::string>> read_roots) {
  return {.tool_name = name,
          .arguments = request.arguments,
          .read_roots = std::move(read_roots),
          .timeout = timeout_from_seconds(request.timeout_seconds),
          .idempotency_key = request.idempotency_key,
          .run_id = request.local_run_id,
          .tool_use_id = request.tool_use_id};
}

}  // namespace

Result<ExecuteMcpAgentToolRequest> decode_request(const Json& value) {
  // Each CORVI_TRY returns the reader's failure at once, so a request is handed out only when
  // every member was read.
  CORVI_TRY(record, json_policy::Record::open(value));
  ExecuteMcpAgentToolRequest request;
  CORVI_TRY(tool_use_id, record.optional<std::string>("toolUseId"));
  CORVI_TRY(server_root, record.optional<std::string>("serverRoot"));
  CORVI_TRY(tool_name, record.required<std::string>("toolName"));
  CORVI_TRY(arguments, record.optional<Json>("arguments"));
  CORVI_TRY(timeout_seconds, record.optional<double>("timeoutSeconds"));
  CORVI_TRY(local_run_id, record.optional<std::string>("localRunId"));
  CORVI_TRY(idempotency_key, record.optional<std::string>("idempotencyKey"));
  request.tool_use_id = std::move(tool_use_id);
  request.server_root = std::move(server_root);
  request.tool_name = std::move(tool_name);
  request.arguments = arguments.value_or(Json());
  request.timeout_seconds = timeout_seconds;
  request.local_run_id = std::move(local_run_id);
  request.idempotency_key = std::move(idempotency_key);
  return request;
}

Json tool_response(std::string_view tool_name, Json envelope) {
  // Computed before the envelope is moved into the answer below. An ok that is absent or not a
  // boolean gives false.
  const bool ok =
      envelope.is_object() && envelope.value("ok", Json()).is_boolean() && envelope.at("ok") == true;
  return {{"ok", ok}, {"result", std::move(envelope)}, {"toolName", tool_name}};
}

std::optional<runtime_sidecar::Duration> timeout_from_seconds(std::optional<double> seconds) {
  // NaN and infinity must go before the clamp and the cast to whole nanoseconds, which has no
  // meaningful result for them. After it, 0.2 becomes 1 s and 5000 becomes 900 s.
  if (!seconds || !std::isfinite(*seconds) || *seconds <= 0) return std::nullopt;
  const double clamped = std::clamp(*seconds, 1.0, 900.0);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(clamped));
}

Json internal_refusal(const std::string& name, std::chrono::steady_clock::time_point started) {
  return tool_response(
      name, tool_envelopes::desktop_error_envelope(
                name, "UNKNOWN_TOOL",
                fmt::format("{} is an internal Corvi Runtime tool and cannot be called by the agent.", name),
                "Call a tool from the model-visible tools/list registry.", "fatal", "not_started", started));
}

Result<bool> is_listed_internal(SidecarManager& manager, std::string_view name) {
  CORVI_TRY(tools, manager.list_tools());
  return listed_internal(*tools, name);
}

std::optional<Json> refusal(const framework::AppHandle& app, const std::string& name,
                            std::chrono::steady_clock::time_point started) {
  // The runtime's own names are refused without asking for the list, so this answer holds even
  // when the runtime cannot list.
  if (tool_catalogue::is_internal_name(name)) return internal_refusal(name, started);
  const auto internal = is_listed_internal(*runtime_launch::sidecar(app), name);
  // Without a list the internal mark cannot be checked, so the call is answered as unavailable and
  // not let through.
  if (!internal) {
    return tool_response(
        name, tool_envelopes::runtime_unavailable_envelope(name, internal.error(), "not_started", started));
  }
  if (*internal) return internal_refusal(name, started);
  return std::nullopt;
}

Json call(const framework::AppHandle& app, const std::string& name, const ExecuteMcpAgentToolRequest& request,
          std::optional<std::vector<std::string>> read_roots) {
  return runtime_launch::sidecar(app)->call_tool(tool_call(name, request, std::move(read_roots)));
}

bool start(const framework::AppHandle& app, const std::string& name,
           const ExecuteMcpAgentToolRequest& request, AgentToolDone done) {
  const auto started = std::chrono::steady_clock::now();
  const auto manager = runtime_launch::sidecar(app);
  if (!name.empty()) {
    // cached_tools is used instead of list_tools because this function must not wait. The optional
    // may be empty or hold a null list, and either sends the caller to the blocking path.
    const std::optional<mcp_client::ToolList> tools = manager->cached_tools();
    if (!tools || !*tools) return false;
    if (tool_catalogue::is_internal_name(name) || listed_internal(**tools, name)) {
      // The answer is delivered on the caller's own thread before start returns; true tells the
      // caller that done has been used.
      done(internal_refusal(name, started));
      return true;
    }
  }
  // The callback owns copies of what it needs, since it can run after start has returned. It is
  // mutable because calling done needs a non-const object.
  return manager->start_call(tool_call(name, request, std::nullopt),
                             [name, done = std::move(done)](Json envelope) mutable {
                               done(tool_response(name, std::move(envelope)));
                             });
}

}  // namespace agent_tools
