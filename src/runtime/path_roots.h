#pragma once
// The folders a runtime tool may read for the agent: the core tools' path
// policy for one call, with the open project's folder when there is one.

#include <optional>
#include <string>

#include "files/core_tools_policy.h"
#include "framework/app.h"

namespace path_roots {

// Fails with the policy's message, or when the application data or project
// files folder cannot be found or created.
Result<core_tools_policy::PathPolicy> build_path_policy(const framework::AppHandle& app,
                                                        const std::optional<std::string>& project_folder);

}  // namespace path_roots
