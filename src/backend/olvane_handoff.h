#pragma once
// The desktop side of signing in with the Olvane account provider in the
// system browser: each step is checked here before any client is built, and
// every later step proves it is the same caller by the secret verifier whose
// S256 challenge opened the sign-in.

#include <optional>
#include <string>

#include "common/json_policy.h"
#include "common/result.h"

namespace olvane_handoff {

// The client identifier the interface sends; nothing else may start a hand-off.
inline constexpr std::string_view kDesktopClient = "corvi-desktop";

struct StartRequest {
  std::string client;
  std::string handoff_challenge;
  std::string handoff_challenge_method;
  std::string app_version;
  std::string platform;
  std::optional<std::string> intent;
  bool password_recovery = false;
  bool claim_existing_corvi_profile = false;
};

struct ExchangeRequest {
  std::string session_id;
  std::string ticket;
  std::string exchange_request_id;
};

// The first refusal of a start, as a plain sentence.
Status check_start(const StartRequest& request);
// The start body, fields as received, with the client's installation id.
Json start_body(const StartRequest& request, const std::string& installation_id);

// The trimmed session id, or "Olvane sign-in session id is empty.".
Result<std::string> session_id(const std::string& value);
// The trimmed verifier, refused when empty or holding a control byte.
Result<std::string> verifier(const std::string& value);
Status check_exchange(const ExchangeRequest& request);
Json exchange_body(const ExchangeRequest& request);

}  // namespace olvane_handoff
