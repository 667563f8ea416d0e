#pragma once
// harness_commit_dock: writes the Dock that the interface worked out for the
// agent's "dock_button" request, with an expected-state check and a read-back,
// and answers the sidecar with the request's result.

#include "common/json_policy.h"
#include "common/result.h"
#include "framework/app.h"
#include "framework/command.h"

namespace dock_commit {

// The written content as a JSON string, or an error text. Blocks.
Result<Json> harness_commit_dock(const framework::AppHandle& app, const framework::CommandCall& call);

// What the agent is told when the write cannot be confirmed.
Json failure_envelope();

}  // namespace dock_commit
