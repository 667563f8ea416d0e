#pragma once
// What host tools ask of the harness channel while a host request runs: the
// session's current host context, media progress for the interface, the end
// of a media request, and a usable sign-in token, which may mean asking the
// interface for a fresh one.

#include <optional>
#include <string>

#include "common/cancel_token.h"
#include "common/json_policy.h"
#include "common/result.h"
#include "framework/app.h"
#include "framework/command_table.h"
#include "harness/harness_sidecar.h"

namespace host_bridge {

// The session's host context (a copy) after the event passed the session
// host's generation check.
Result<Json> host_context(harness_sidecar::HarnessManager& manager, const Json& event);
Result<Json> host_context(const framework::AppHandle& app, const Json& event);

// Records a media request's progress and shows it to the interface.
Status media_update(const framework::AppHandle& app, const Json& event, const Json& update);

// Asks the interface to draw one SVG reference and waits, until the token
// fires, for its answer's output.
Result<Json> rasterize(const framework::AppHandle& app, const Json& event, const Json& payload,
                       const CancelToken& token);

// Ends a pending rasterisation wait of the event's request, if any.
void media_finished(const framework::AppHandle& app, const Json& event);

// A token for one more attempt of a backend call that failed with
// `failed_token`: the session's current token when it is a newer one,
// otherwise the one the interface hands back through harness_control_result.
// `cancel` ends the wait for the interface.
Result<std::string> refresh_token(const framework::AppHandle& app, const Json& event,
                                  const std::optional<std::string>& failed_token,
                                  const CancelToken* cancel = nullptr);

// harness_control_result: relays the interface's answer to a host control
// and hands an authentication answer to its waiting refresh.
Result<Json> control_result(const framework::AppHandle& app, const framework::CommandCall& call);

// Broadcasts one record as "corvi-harness-event".
Status emit_harness_event(const framework::AppHandle& app, const Json& record);

}  // namespace host_bridge
