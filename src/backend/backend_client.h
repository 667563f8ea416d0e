#pragma once
// The client of one Corvi-Server call, built from the connection settings the
// interface sends with every backend command and dropped when the command
// answers. Every request answers with a JSON value or the backend command
// error text; a plain http:// base URL is taken only for this machine, so a
// bearer token never crosses a network in the clear.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/cancel_token.h"
#include "common/http.h"
#include "common/json_policy.h"
#include "common/result.h"

namespace backend_client {

// The settings of one call.
struct BackendCommandConfig {
  std::optional<std::string> billing_turn_id;
  std::string base_url;
  std::optional<std::string> authorization_token;
  std::optional<std::string> refresh_token;
  std::string installation_id;
  std::string model_id;

  // From the interface's `config` object; the error is the reader's text.
  static Result<BackendCommandConfig> from_json(const Json& value);
};

struct ClientLimits {
  std::chrono::milliseconds connect{5'000};
  std::chrono::milliseconds standard{15'000};
  std::chrono::milliseconds upload{90'000};
  std::chrono::milliseconds download{120'000};
};

// The three limits of a streamed request.
struct StreamLimits {
  std::chrono::milliseconds open{120'000};  // until the response head
  std::chrono::milliseconds body{15'000};   // a whole body that is not an event stream
  std::chrono::milliseconds idle{300'000};  // each wait for the next chunk of a stream
  // The whole request, open to end, for a stream that must end by then
  // however lively it keeps (keep-alives only, say); none for a turn's stream.
  std::optional<std::chrono::milliseconds> total;
};

class BackendCommandClient {
 public:
  // Checks the settings and sets the default headers; makes no request.
  static Result<BackendCommandClient> create(BackendCommandConfig config, ClientLimits limits = {});

  // The settings, with the installation id and token trimmed (a blank token none).
  const BackendCommandConfig& config() const { return config_; }
  const std::string& base_url() const { return base_url_; }
  const ClientLimits& limits() const { return limits_; }

  // A request to base_url + path (already encoded) with the default headers.
  http::Request request(std::string method, std::string_view path) const;
  // The same with `body` as its JSON body.
  http::Request json_request(std::string method, std::string_view path, const Json& body) const;

  // Fails with "auth_required" when the client has no token.
  Status login_guard() const;

  Result<Json> send(http::Request request) const;
  Result<Json> send_without_auth_guard(http::Request request) const;
  Result<Json> send_without_auth_guard_with_timeout(http::Request request,
                                                    std::chrono::milliseconds limit) const;
  Result<Json> get(std::string_view path) const;
  Result<Json> post(std::string_view path, const Json& body) const;
  Result<Json> patch(std::string_view path, const Json& body) const;
  Result<Json> post_with_timeout(std::string_view path, const Json& body,
                                 std::chrono::milliseconds limit) const;
  // Without the login guard: the readiness probe and the marketplace.
  Result<Json> get_diagnostic(std::string_view path) const;
  // Guarded multipart sends.
  Result<Json> send_upload(http::Request request) const;
  Result<Json> send_upload_with_timeout(http::Request request, std::chrono::milliseconds limit) const;
  // A guarded download: the whole body of a 2xx answer as bytes.
  Result<std::string> send_bytes(http::Request request) const;

  // A guarded streamed request: each event goes to `on_event` as it arrives,
  // and the answer is the folded response; `cancel` ends it at once.
  Result<Json> send_streaming_response_events_with_timeouts(
      http::Request request, const CancelToken& cancel, const StreamLimits& limits,
      const std::function<void(const Json&)>& on_event) const;

 private:
  BackendCommandClient(BackendCommandConfig config, std::string base_url, http::Headers headers,
                       ClientLimits limits);

  BackendCommandConfig config_;
  std::string base_url_;
  http::Headers headers_;
  ClientLimits limits_;
};

// Percent-encoding byte by byte, keeping letters, digits and "-._~".
std::string url_query_encode(std::string_view text);
std::string url_encode_path_segment(std::string_view text);

// The base URL as one origin to compare refreshes by, or the plain error
// "Corvi-Server configuration is invalid".
Result<std::string> normalized_session_origin(std::string_view text);

}  // namespace backend_client
