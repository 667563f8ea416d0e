#pragma once
// Which After Effects project is open, asked of the runtime afresh on every
// call: for project memory, and for the project-files store, which holds the
// current project, to follow.

#include <optional>

#include "common/json_policy.h"
#include "common/result.h"
#include "framework/app.h"

namespace open_project {

// The runtime's project data, or one short message saying why no project can
// be named ("No active AE project", "AE project request timed out", "AE
// connection unavailable", "Could not read AE project information").
Result<Json> current_memory_project(const framework::AppHandle& app);
Result<Json> memory_project_result(const Json& envelope, const std::optional<Json>& status_envelope);

// The project information the runtime reports ({"projectPath": text or null,
// ...}; a null path when no project is open), or why the runtime cannot say.
Result<Json> reported_project(const framework::AppHandle& app);

}  // namespace open_project
