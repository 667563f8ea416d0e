#pragma once
// The open project's folder for a host request, through the session's
// project cache: asked of the runtime once per session and run.

#include <optional>
#include <string>

#include "common/json_policy.h"
#include "common/result.h"
#include "framework/app.h"

namespace harness_execution {

// The folder, none when no folder is known, or an error text. Blocks.
Result<std::optional<std::string>> project_directory(const framework::AppHandle& app, const Json& event);

// Makes every run of the event's session ask the runtime again.
void invalidate_project(const framework::AppHandle& app, const Json& event);

// The folder named by a cached "get_project" answer.
std::optional<std::string> folder_of(const Json& answer);

}  // namespace harness_execution
