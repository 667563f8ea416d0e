/*
 * Checks the fields a caller sends for a browser sign-in and turns them into JSON bodies.
 * check_start belongs before start_body and check_exchange before exchange_body, since the
 * builders copy the fields as received and test nothing themselves. Nothing is remembered between
 * calls.
 */
#include "backend/olvane_handoff.h"

#include <algorithm>

#include "common/text.h"

namespace olvane_handoff {
namespace {

// Empty text and text of white space alone count the same, so a field of three spaces is as
// missing as an absent one.
bool blank(std::string_view value) {
  return text::trim(value).empty();
}

}  // namespace

Status check_start(const StartRequest& request) {
  if (text::trim(request.client) != kDesktopClient) return fail("Unsupported Olvane desktop auth client.");
  if (blank(request.handoff_challenge) || text::trim(request.handoff_challenge_method) != "S256")
    return fail("Olvane desktop auth requires an S256 handoff challenge.");
  if (blank(request.app_version) || blank(request.platform))
    return fail("Olvane desktop auth requires app version and platform metadata.");
  // Comparing an empty optional with a string gives false, so a request without an intent is not
  // registering. It also skips the next test and is treated like "login".
  const bool registering = request.intent == "register";
  if (request.intent && !registering && *request.intent != "login")
    return fail("Unsupported Olvane desktop auth intent.");
  if (registering && request.password_recovery)
    return fail("Olvane password recovery requires login intent.");
  // Registering with recovery was refused above, so a claim gets through only with neither of
  // them: intent "login" or none, and recovery off.
  if (request.claim_existing_corvi_profile && (request.password_recovery || registering))
    return fail("A Corvi profile claim requires an ordinary Olvane login.");
  return {};
}

Json start_body(const StartRequest& request, const std::string& installation_id) {
  Json body = Json::object();
  body["appVersion"] = request.app_version;
  // The optional keys appear only when set; an unset flag is left out of the body, not sent as
  // false.
  if (request.claim_existing_corvi_profile) body["claimExistingCorviProfile"] = true;
  body["client"] = request.client;
  body["handoffChallenge"] = request.handoff_challenge;
  body["handoffChallengeMethod"] = request.handoff_challenge_method;
  body["installationId"] = installation_id;
  if (request.intent) body["intent"] = *request.intent;
  if (request.password_recovery) body["passwordRecovery"] = true;
  body["platform"] = request.platform;
  return body;
}

Result<std::string> session_id(const std::string& value) {
  const std::string_view id = text::trim(value);
  if (id.empty()) return fail("Olvane sign-in session id is empty.");
  return std::string(id);
}

Result<std::string> verifier(const std::string& value) {
  const std::string_view trimmed = text::trim(value);
  if (trimmed.empty()) return fail("Olvane sign-in handoff verifier is empty.");
  const bool control = std::ranges::any_of(trimmed, [](char c) {
    // A plain char may be signed, which would make each byte of a non-ASCII character negative and
    // so below 0x20. The tab is let through: "a\tb" passes, while "a\nb" is refused.
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
  });
  if (control) return fail("Olvane sign-in handoff verifier is invalid.");
  return std::string(trimmed);
}

Status check_exchange(const ExchangeRequest& request) {
  if (blank(request.session_id) || blank(request.ticket) || blank(request.exchange_request_id))
    return fail("Olvane sign-in exchange request is incomplete.");
  return {};
}

Json exchange_body(const ExchangeRequest& request) {
  Json body = Json::object();
  body["exchangeRequestId"] = request.exchange_request_id;
  body["sessionId"] = request.session_id;
  body["ticket"] = request.ticket;
  return body;
}

}  // namespace olvane_handoff
