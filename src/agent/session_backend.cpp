/*
 * Runs backend calls under the session's sign-in token and recovers once from an expired one.
 * backend_request puts the current token into the settings and leaves the rest to retry_backend,
 * which makes the call, renews the token on a 401 and calls a second time. register_billing goes
 * the same way, but turns a failed call into a JSON answer.
 */
#include "agent/session_backend.h"

#include "agent/host_bridge.h"
#include "backend/backend_error.h"
#include "backend/billing.h"
#include "common/json_policy.h"
#include "common/text.h"

namespace harness_execution {
namespace {

using json_policy::member_or_null;
using json_policy::text;

constexpr const char* kAbandoned = "Request cancelled";

}  // namespace

// The failure text has to parse as JSON with an integer status: plain text, a status of "401" as a
// string and 401.0 all count as other failures and trigger no renewal.
bool unauthorized(std::string_view failure) {
  const auto parsed = json_policy::parse(failure);
  if (!parsed) return false;
  const Json& status = member_or_null(*parsed, "status");
  return status.is_number_integer() && status.get<std::int64_t>() == 401;
}

std::string session_auth_required() {
  return backend_error::backend_command_error("auth_required", "登录已失效，请重新登录后再试。", 401, false);
}

Result<Json> backend_request(const framework::AppHandle& app, const Json& event,
                             backend_client::BackendCommandConfig settings, const BackendCall& call,
                             const CancelToken* cancel) {
  CORVI_TRY(context, host_bridge::host_context(app, event));
  // Replaces whatever token the caller's settings carried, even with none when the context has no
  // token text.
  settings.authorization_token = json_policy::optional_text(member_or_null(context, "sessionToken"));
  return retry_backend(app, event, std::move(settings), call, cancel);
}

Result<Json> retry_backend(const framework::AppHandle& app, const Json& event,
                           backend_client::BackendCommandConfig settings, const BackendCall& call,
                           const CancelToken* cancel) {
  // An abandoned call sends nothing further.
  const auto abandoned = [cancel] { return cancel != nullptr && cancel->is_cancelled(); };
  if (abandoned()) return fail(kAbandoned);
  Result<Json> first = call(settings);
  if (first || !unauthorized(first.error())) return first;
  // The renewal is told which token was refused.
  const auto renewed = host_bridge::refresh_token(app, event, settings.authorization_token, cancel);
  // Checked before the renewal's result, because a cancelled wait may also come back without a
  // token and would otherwise be reported as a lost sign-in.
  if (abandoned()) return fail(kAbandoned);
  if (!renewed || text::trim(*renewed).empty()) return fail(session_auth_required());
  settings.authorization_token = *renewed;
  Result<Json> second = call(settings);
  // A second 401 means the renewed token was refused as well, so the loop ends here; any other
  // failure is returned unchanged.
  if (!second && unauthorized(second.error())) return fail(session_auth_required());
  return second;
}

Result<Json> register_billing(const framework::AppHandle& app, const Json& event, const Json& context) {
  Json fields = {{"baseUrl", member_or_null(context, "serverUrl")},
                 {"installationId", text(member_or_null(context, "installationId"))
                                        ? member_or_null(context, "installationId")
                                        : Json("")},
                 {"modelId", member_or_null(context, "model")}};
  // The field is left out rather than sent as null. backend_request sets the token again from a
  // fresh host context before the call.
  if (!member_or_null(context, "sessionToken").is_null())
    fields["authorizationToken"] = member_or_null(context, "sessionToken");
  CORVI_TRY(settings, backend_client::BackendCommandConfig::from_json(fields));
  const std::string* session_id = text(member_or_null(event, "sessionId"));
  if (session_id == nullptr) return fail("Missing session");
  const std::string* turn_id = text(member_or_null(member_or_null(event, "payload"), "turnId"));
  if (turn_id == nullptr) return fail("Missing billing turn");

  // No cancel token is passed, so the call is never abandoned. The lambda may hold references
  // because it runs before backend_request returns.
  const Result<Json> registered = backend_request(
      app, event, std::move(settings), [&](const backend_client::BackendCommandConfig& config) {
        return billing::backend_register_session_turn(config, *session_id, *turn_id);
      });
  if (registered) return Json{{"ok", true}};
  // Missing ids and unusable settings fail outright, whereas a refused registration is answered
  // with ok false. A failure text that is not JSON leaves backendError null.
  const auto backend_error = json_policy::parse(registered.error());
  return Json{{"ok", false},
              {"backendError", backend_error ? *backend_error : Json()},
              {"error", {{"code", "BILLING_REGISTRATION_FAILED"}, {"message", "暂时无法登记本次运行。"}}}};
}

}  // namespace harness_execution
