#pragma once
// The single entry of the core tools (view_frames, copy_files,
// corvi_run_skill, compose_image): registered as a cancellable task of its
// run, refused once the run was cancelled, every failure answered as the
// core tools' envelope.

#include <optional>
#include <string>

#include "common/cancel_token.h"
#include "common/json_policy.h"
#include "framework/app.h"
#include "tools/core_tools_request.h"

namespace core_tools {

// Blocks until the tool ends; call it from the blocking pool. `outer`, when
// given, is the caller's own cancellation, watched beside the run's.
Json execute_corvi_core_tool(const framework::AppHandle& app,
                             const core_tools_request::ExecuteCorviCoreToolRequest& request,
                             const CancelToken* outer = nullptr);

// The host bridge's form: target "core" of a harness tool call.
Json execute_corvi_core_tool(const framework::AppHandle& app, std::string_view tool_name,
                             const Json& arguments, const std::optional<std::string>& project_directory,
                             const std::optional<std::string>& local_run_id, const CancelToken& token);

}  // namespace core_tools
