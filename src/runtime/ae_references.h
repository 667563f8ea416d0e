#pragma once
// The interface's reads of the open project's compositions and layers, and
// its reference resolution, through the runtime's internal reference tools.

#include <optional>
#include <string>

#include "common/json_policy.h"
#include "common/result.h"
#include "framework/app.h"
#include "runtime/agent_tools.h"

namespace ae_references {

// The layers of one composition; fails on a blank name or a failed call.
Result<Json> reference_layers(const framework::AppHandle& app, std::string_view comp_name,
                              std::optional<double> timeout_seconds);
// The compositions and layers, focused on `comp_name` when it is not blank.
Result<Json> reference_snapshot(const framework::AppHandle& app, const std::optional<std::string>& comp_name,
                                std::optional<double> timeout_seconds);
// Always an answer {ok, toolName, result}; a failure travels in `result`.
Json reference_resolve(const framework::AppHandle& app,
                       const agent_tools::ExecuteMcpAgentToolRequest& request);

}  // namespace ae_references
