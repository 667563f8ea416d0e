#pragma once
// Backend calls made for a harness session: each starts with the session's
// current sign-in token and, on an HTTP 401, renews the token once through
// the interface and repeats the call once.

#include <functional>
#include <string_view>

#include "backend/backend_client.h"
#include "common/cancel_token.h"
#include "common/json_policy.h"
#include "common/result.h"
#include "framework/app.h"

namespace harness_execution {

using BackendCall = std::function<Result<Json>(const backend_client::BackendCommandConfig&)>;

// True when the failure text is a backend command error with the integer status 401.
bool unauthorized(std::string_view failure);

// The "auth_required" failure of a session whose sign-in cannot be renewed.
std::string session_auth_required();

// The call with the session's current token, then at most one renewal.
// `cancel` ends a renewal's wait for the interface at once, and once it has
// fired nothing more is sent: the answer is then "Request cancelled".
Result<Json> backend_request(const framework::AppHandle& app, const Json& event,
                             backend_client::BackendCommandConfig settings, const BackendCall& call,
                             const CancelToken* cancel = nullptr);
// The call, then on a 401 at most one renewal and one repetition.
Result<Json> retry_backend(const framework::AppHandle& app, const Json& event,
                           backend_client::BackendCommandConfig settings, const BackendCall& call,
                           const CancelToken* cancel = nullptr);

// A "host.control" of kind "billing.register": registers the turn as billable.
Result<Json> register_billing(const framework::AppHandle& app, const Json& event, const Json& context);

}  // namespace harness_execution
