#pragma once
// The agent's After Effects tool calls: internal runtime tools refused, the
// readable folders for the tools that read the user's files, and the project
// files following a saved project.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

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

// True for the fixed internal names and for a tool the runtime's listing marks
// internal. The list is asked for first when none is cached, so an internal
// tool is never called; fails when the runtime cannot list.
Result<bool> is_internal_tool_name(runtime_sidecar::SidecarManager& manager, std::string_view name);

// The call with its project step and, after "save_project", the migration of
// the project files. Fails only when the project step cannot run. Blocks.
Result<Json> execute_mcp_agent_tool(const framework::AppHandle& app,
                                    const ExecuteMcpAgentToolRequest& request);

// Ends one started agent tool call with what execute_mcp_agent_tool answers;
// called once, on the thread that ends the call.
using AgentToolDone = std::move_only_function<void(Result<Json>)>;

// Starts the call without waiting when nothing of it blocks: a live runtime
// whose tool list is cached, and a tool with neither a project step nor a
// migration. False, with `done` dropped uncalled, otherwise: the caller then
// runs execute_mcp_agent_tool where blocking is allowed.
bool start_mcp_agent_tool(const framework::AppHandle& app, const ExecuteMcpAgentToolRequest& request,
                          AgentToolDone done);

}  // namespace agent_tools
