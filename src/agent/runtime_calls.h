#pragma once
// The agent's calls of runtime tools, with what the tool registry says each
// tool needs: the readable folders for a tool that reads the user's files,
// and its `after` effect on the answer. The interface's execute_mcp_agent_tool
// command, the host executor, the session's project step and the craft
// snapshot all call through here.

#include "common/json_policy.h"
#include "common/result.h"
#include "framework/app.h"
#include "runtime/agent_tools.h"

namespace runtime_calls {

// The call's answer ({"ok", "toolName", "result": the envelope}). Fails only
// when the readable folders cannot be built. Blocks.
Result<Json> execute(const framework::AppHandle& app, const agent_tools::ExecuteMcpAgentToolRequest& request);

// Starts the call without waiting when nothing of it blocks: a tool with no
// step before or after its call, on a live runtime whose tool list is cached.
// False, with `done` dropped uncalled, otherwise: the caller then runs
// execute where blocking is allowed.
bool start(const framework::AppHandle& app, const agent_tools::ExecuteMcpAgentToolRequest& request,
           agent_tools::AgentToolDone done);

}  // namespace runtime_calls
