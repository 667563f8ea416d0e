#pragma once
// What the interface reads of the runtime: its agent-visible tools with the
// installation facts, its health merged with the supervisor's view, and the
// cancellation of a run's work.

#include <string_view>
#include <utility>

#include "common/json_policy.h"
#include "common/result.h"
#include "framework/app.h"
#include "runtime/runtime_sidecar.h"

namespace runtime_status {

// The failure text of an envelope: error.message, else summary, else `fallback`.
std::string envelope_error_message(const Json& envelope, std::string_view fallback);

// The status data of a healthy answer that knows nothing.
Json default_runtime_status_data();

// The runtime's status tool answer (or the defaults) with the supervisor's
// runtime keys on top, and the envelope of that call. Never fails.
std::pair<Json, Json> runtime_status_value(runtime_sidecar::SidecarManager& manager, bool health_only);

// The public tools with the installation facts and the capability flags.
Result<Json> list_agent_tools(const framework::AppHandle& app);

// Cancels every task of the run; fails only for a blank id.
Result<Json> cancel_agent_run(std::string_view local_run_id);

}  // namespace runtime_status
