#pragma once
// The mechanics of the agent's After Effects tool calls: the request as the
// interface and the harness send it, the runtime's internal tools refused, the call with its limit and
// readable folders, and the answer around the runtime's envelope. Which tool needs what before and after its
// call is the agent's tool registry.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_policy.h"
#include "common/result.h"
#include "framework/app.h"
#include "runtime/runtime_sidecar.h"

namespace agent_tools {

struct ExecuteMcpAgentToolRequest {
  std::optional<std::string> tool_use_id;
  std::optional<std::string> server_root;  // accepted, not used
  std::string tool_name;
  Json arguments;  // null when absent
  std::optional<double> timeout_seconds;
  std::optional<std::string> local_run_id;
  std::optional<std::string> idempotency_key;
};

// Missing "toolName" or a member of the wrong type fails with the reader's text.
Result<ExecuteMcpAgentToolRequest> decode_request(const Json& value);

// {"ok": the envelope's boolean ok, else false; "toolName"; "result": the envelope}.
Json tool_response(std::string_view tool_name, Json envelope);

// A finite positive number of seconds clamped to 1..900 s; anything else none.
std::optional<runtime_sidecar::Duration> timeout_from_seconds(std::optional<double> seconds);

// The refusal of a tool the agent may not call.
Json internal_refusal(const std::string& name, std::chrono::steady_clock::time_point started);

// True for a tool the runtime's listing marks internal; the list is asked for
// first when none is cached. Fails when the runtime cannot list.
Result<bool> is_listed_internal(runtime_sidecar::SidecarManager& manager, std::string_view name);

// The answer for `name` when the agent may not call it: the refusal of one of
// the runtime's own tools or of a tool its listing marks internal, or the
// unavailable answer when the runtime cannot list; none for a callable tool.
// Asks for the list when none is cached. Blocks.
std::optional<Json> refusal(const framework::AppHandle& app, const std::string& name,
                            std::chrono::steady_clock::time_point started);

// The runtime's envelope for the call of `name` with the request's arguments,
// ids and limit, and the readable folders when given. Blocks.
Json call(const framework::AppHandle& app, const std::string& name, const ExecuteMcpAgentToolRequest& request,
          std::optional<std::vector<std::string>> read_roots);

// Ends one started agent tool call with its answer (tool_response of the
// envelope, or a refusal); called once, on the thread that ends the call.
using AgentToolDone = std::move_only_function<void(Result<Json>)>;

// Starts the call of `name` without waiting when nothing of it blocks: a live
// runtime whose tool list is cached. False, with `done` dropped uncalled,
// otherwise: the caller then calls where blocking is allowed.
bool start(const framework::AppHandle& app, const std::string& name,
           const ExecuteMcpAgentToolRequest& request, AgentToolDone done);

}  // namespace agent_tools
