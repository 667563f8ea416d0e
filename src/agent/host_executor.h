#pragma once
// Host requests of a session whose tools run on the host: each is registered
// with the run it serves and routed to the runtime, the core tools or the
// server, and its JSON answer goes back to the sidecar through the bridge.

#include "common/json_policy.h"
#include "common/result.h"
#include "framework/app.h"
#include "harness/harness_sidecar.h"
#include "runtime/agent_tools.h"

namespace harness_execution {

// The normalised tool request of a host request event: "Missing tool use ID"
// without a request or control id, "Missing owning run" without a run id.
Result<agent_tools::ExecuteMcpAgentToolRequest> runtime_request(const Json& event);

// One host request (its interface record and the session's host context, or
// null) to its answer; an error text only when it cannot be carried out at all.
// Blocks.
Result<Json> execute(const framework::AppHandle& app, const Json& event, const Json& context);

// Starts one host request and answers it through `reply`: a runtime tool that
// can start without waiting is written to the runtime from this thread and
// answered from the runtime's reader; every other request runs on the
// blocking pool. Never blocks.
void start(const framework::AppHandle& app, const Json& event, const Json& context,
           const harness_sidecar::HostReply& reply);

// The executor the harness channel hands host requests to.
harness_sidecar::HostExecutor executor(const framework::AppHandle& app);

}  // namespace harness_execution
