#pragma once
// The core tools (view_frames, copy_files, corvi_run_skill, compose_image) and
// their single entry: a tool runs registered as a cancellable task of its
// run, refused once the run was cancelled, every failure answered as the core
// tools' envelope. Which name runs which tool is the agent's tool registry.

#include <optional>
#include <string>

#include "common/cancel_token.h"
#include "common/json_policy.h"
#include "core_tools/core_tools_request.h"
#include "core_tools/tool_result.h"
#include "framework/app.h"

namespace core_tools {

// One core tool: the request's arguments (an object) to its answer or refusal.
using Tool = tool_result::CoreResult<Json> (*)(const framework::AppHandle& app,
                                               const core_tools_request::ExecuteCorviCoreToolRequest& request,
                                               const Json& arguments, const CancelToken& token);

tool_result::CoreResult<Json> view_frames_tool(const framework::AppHandle& app,
                                               const core_tools_request::ExecuteCorviCoreToolRequest& request,
                                               const Json& arguments, const CancelToken& token);
tool_result::CoreResult<Json> copy_files_tool(const framework::AppHandle& app,
                                              const core_tools_request::ExecuteCorviCoreToolRequest& request,
                                              const Json& arguments, const CancelToken& token);
tool_result::CoreResult<Json> run_skill_tool(const framework::AppHandle& app,
                                             const core_tools_request::ExecuteCorviCoreToolRequest& request,
                                             const Json& arguments, const CancelToken& token);
tool_result::CoreResult<Json> compose_image_tool(
    const framework::AppHandle& app, const core_tools_request::ExecuteCorviCoreToolRequest& request,
    const Json& arguments, const CancelToken& token);

// Runs `tool` for the request; no tool answers "unsupported Corvi core tool".
// Blocks until the tool ends; call it from the blocking pool. `outer`, when
// given, is the caller's own cancellation, watched beside the run's.
Json execute_corvi_core_tool(const framework::AppHandle& app,
                             const core_tools_request::ExecuteCorviCoreToolRequest& request, Tool tool,
                             const CancelToken* outer = nullptr);

}  // namespace core_tools
