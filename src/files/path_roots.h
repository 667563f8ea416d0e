#pragma once
// The folders the agent's tools may read and write for one call: the
// workspace, attachments, the user's media folders, the Skill and cache
// folders, the current project's files and the open After Effects project.
// Built afresh per call, so folders made or removed since are seen.

#include <optional>
#include <string>
#include <string_view>

#include "files/core_tools_policy.h"
#include "framework/app.h"

namespace path_roots {

inline constexpr std::string_view kToolInternalError = "TOOL_INTERNAL_ERROR";

// Fails with TOOL_INTERNAL_ERROR when the application data or project files
// folder cannot be found or created, or with the policy's refusal. Blocks.
core_tools_policy::PolicyResult<core_tools_policy::PathPolicy> build_path_policy(
    const framework::AppHandle& app, const std::optional<std::string>& ae_project_directory);

}  // namespace path_roots
