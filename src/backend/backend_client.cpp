/*
 * Checks the settings of a backend call once and turns them into a base URL and default headers
 * that each later request copies. Plain calls pass the login guard where they need it, then run
 * one transfer under a connect and a total limit, and backend_response decodes the answer. The
 * streamed call drives the same HTTP layer through callbacks instead: the head decides whether the
 * body is an event stream, chunks feed an SSE decoder, and the events are both delivered and kept
 * for the final fold. Transport failures become backend error text with a code and a retry flag.
 */
#include "backend_client.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "backend/backend_error.h"
#include "backend/backend_response.h"
#include "backend/sse.h"
#include "common/build_config.h"
#include "common/deadline.h"
#include "common/text.h"
#include "common/web_url.h"

namespace backend_client {
namespace {

using Clock = std::chrono::steady_clock;
using backend_error::backend_command_error;
using backend_error::invalid_configuration;

constexpr std::string_view kInvalidBaseUrl = "Corvi-Server configuration is invalid.";

// The bound of an answer's body (a whole event stream included), and of the
// events one stream may deliver.
constexpr std::size_t kMaxBodyBytes = std::size_t{32} << 20;
constexpr std::size_t kMaxKeptEvents = 100'000;

// Guards text that becomes a header value, where a CR or LF would end the header early. Tab (9)
// passes, and so do bytes from 128 up, so UTF-8 text is not refused here.
bool has_control_byte(std::string_view text) {
  return std::ranges::any_of(text, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte <= 8) || (byte >= 10 && byte <= 31) || byte == 127;
  });
}

// The id goes into a header as it was sent, without trimming, so " abc" is refused for its leading
// space and an empty id is refused too.
bool is_turn_id(std::string_view id) {
  return !id.empty() && id.size() <= 200 && std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// The base URL as the one URL parser reads it, serialised, so the address
// judged here is the address every request goes to. Tokens and passwords must
// not cross a network in the clear: plain HTTP only reaches this machine.
Result<std::string> normalized_base_url(std::string_view raw) {
  const std::string_view trimmed = text::trim(raw);
  if (!trimmed.starts_with("http://") && !trimmed.starts_with("https://"))
    return fail(invalid_configuration(kInvalidBaseUrl));
  auto parsed = web_url::parse(trimmed);
  if (!parsed || !parsed->host || parsed->host->empty()) return fail(invalid_configuration(kInvalidBaseUrl));
  const std::string& host = *parsed->host;
  // The parsed host is compared, not the raw text, and an IPv6 host carries its brackets. Only
  // these three spellings count as this machine; any other host needs https.
  if (parsed->scheme == "http" && host != "127.0.0.1" && host != "[::1]" && host != "localhost")
    return fail(invalid_configuration(kInvalidBaseUrl));
  std::string url = parsed->href();
  // Request paths are appended directly, so a slash left here would be doubled. The slashes go
  // first so that a path of "/v1/" becomes "/v1" and is then caught by the next step.
  while (url.ends_with('/'))
    url.pop_back();
  // Both spellings of the setting, with and without the version segment, give the same base. The 3
  // is the length of "/v1".
  if (url.ends_with("/v1")) url.resize(url.size() - 3);
  return url;
}

// Works on bytes, not characters: a space becomes "%20" and "é", two bytes in UTF-8, becomes
// "%C3%A9". A "/" is encoded as well, so pass one segment or value at a time and never a whole
// path.
std::string encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, a byte above 127 would be negative and the shift below would index
    // outside kHex.
    const auto byte = static_cast<unsigned char>(c);
    const bool kept = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                      (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                      byte == '~';
    if (kept) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    }
  }
  return out;
}

std::string response_too_large(std::size_t bound) {
  return backend_command_error("response_too_large",
                               fmt::format("Corvi-Server response was larger than {} bytes.", bound),
                               std::nullopt, false);
}

// Every answer is bounded; a request with a bound of its own (a download) keeps it.
std::size_t bound_body(http::Request& request) {
  // An unset bound becomes 32 << 20, or 33,554,432 bytes. The bound in force is returned so that
  // the error message can name it.
  if (!request.limits.max_body_bytes) request.limits.max_body_bytes = kMaxBodyBytes;
  return *request.limits.max_body_bytes;
}

// One transfer under `limit` as a whole; a late or broken body is told apart
// from a request that got no response.
Result<http::Response> transfer(http::Request request, std::chrono::milliseconds connect,
                                std::chrono::milliseconds limit) {
  // Set once a response head arrives. It separates a failed request from a failed body, which get
  // different error codes below.
  bool head = false;
  const std::size_t bound = bound_body(request);
  request.limits.connect = connect;
  request.limits.total = limit;
  // Replaces any head handler the request carried. The reference to `head` is good only while this
  // function runs, which covers the perform call.
  request.on_head = [&head](const http::Response&) {
    head = true;
    return true;
  };
  auto response = http::perform(request);
  // An HTTP status such as 404 is still a success at this level; judging the status is left to the
  // caller.
  if (response) return std::move(*response);
  const http::Error& error = response.error();
  // Tested before `head`, so an oversized answer keeps its own code, which is not retryable,
  // unlike the read failures below.
  if (error.kind == http::Error::Kind::BodyTooLarge) return fail(response_too_large(bound));
  if (!head) return fail(backend_error::backend_request_error(error));
  const bool timed_out =
      error.kind == http::Error::Kind::TotalTimeout || error.kind == http::Error::Kind::IdleTimeout;
  return fail(timed_out ? backend_error::response_timeout() : backend_error::response_read_failed());
}

std::string stream_error(std::string_view code, std::string_view message, bool retryable) {
  return backend_command_error(code, message, std::nullopt, retryable);
}

}  // namespace

// Opening the record and reading the fields run in order and the first failure is returned. Only
// the base URL, installation id and model id must be present; their contents are checked later, in
// create.
Result<BackendCommandConfig> BackendCommandConfig::from_json(const Json& value) {
  CORVI_TRY(record, json_policy::Record::open(value, "struct BackendCommandConfig"));
  BackendCommandConfig config;
  CORVI_TRY(billing_turn_id, record.optional<std::string>("billingTurnId"));
  CORVI_TRY(base_url, record.required<std::string>("baseUrl"));
  CORVI_TRY(authorization_token, record.optional<std::string>("authorizationToken"));
  CORVI_TRY(refresh_token, record.optional<std::string>("refreshToken"));
  CORVI_TRY(installation_id, record.required<std::string>("installationId"));
  CORVI_TRY(model_id, record.required<std::string>("modelId"));
  return BackendCommandConfig{.billing_turn_id = std::move(billing_turn_id),
                              .base_url = std::move(base_url),
                              .authorization_token = std::move(authorization_token),
                              .refresh_token = std::move(refresh_token),
                              .installation_id = std::move(installation_id),
                              .model_id = std::move(model_id)};
}

BackendCommandClient::BackendCommandClient(BackendCommandConfig config, std::string base_url,
                                           http::Headers headers, ClientLimits limits)
    : config_(std::move(config)),
      base_url_(std::move(base_url)),
      headers_(std::move(headers)),
      limits_(limits) {}

// The checks run in a fixed order (base URL, installation id, turn id, token) and the first
// failure is the one reported. A missing token is no failure here: the client is still built, and
// login_guard refuses the calls that need one.
Result<BackendCommandClient> BackendCommandClient::create(BackendCommandConfig config, ClientLimits limits) {
  CORVI_TRY(base_url, normalized_base_url(config.base_url));
  std::optional<std::string> token;
  if (config.authorization_token) {
    const std::string_view trimmed = text::trim(*config.authorization_token);
    // A token of white space alone stays unset, so no "authorization" header with an empty
    // credential is sent and login_guard sees no login.
    if (!trimmed.empty()) token = std::string(trimmed);
  }
  const std::string installation_id(text::trim(config.installation_id));
  if (installation_id.empty())
    return fail(invalid_configuration("Corvi installation id is required before calling Corvi-Server APIs."));
  if (has_control_byte(installation_id))
    return fail(invalid_configuration("Corvi installation id is invalid."));
  http::Headers headers{{"x-corvi-installation-id", installation_id}};
  if (config.billing_turn_id) {
    if (!is_turn_id(*config.billing_turn_id))
      return fail(invalid_configuration("Corvi billing turn id is invalid."));
    headers.emplace_back("x-corvi-turn-id", *config.billing_turn_id);
  }
  headers.emplace_back("x-corvi-app-version", std::string(build_config::kVersion));
  if (token) {
    std::string authorization = "Bearer " + *token;
    if (has_control_byte(authorization))
      return fail(invalid_configuration("Corvi authorization token is invalid."));
    headers.emplace_back("authorization", std::move(authorization));
  }
  // The trimmed values replace the originals so that config() reports what the headers carry.
  config.installation_id = installation_id;
  config.authorization_token = std::move(token);
  return BackendCommandClient(std::move(config), std::move(base_url), std::move(headers), limits);
}

// The path is joined with no separator, so it must bring its own leading slash. The headers are
// copied, so a caller may add to the request without changing the client.
http::Request BackendCommandClient::request(std::string method, std::string_view path) const {
  return http::Request{
      .method = std::move(method), .url = base_url_ + std::string(path), .headers = headers_};
}

http::Request BackendCommandClient::json_request(std::string method, std::string_view path,
                                                 const Json& body) const {
  http::Request prepared = request(std::move(method), path);
  prepared.headers.emplace_back("content-type", "application/json");
  // Compact output with UTF-8 left unescaped. The replace handler puts U+FFFD in place of invalid
  // UTF-8, where the default handler would throw.
  prepared.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  return prepared;
}

// Looks only at whether a token is present and makes no request; a token the server no longer
// accepts passes here and fails by its status.
Status BackendCommandClient::login_guard() const {
  if (!config_.authorization_token) return fail(backend_error::auth_required());
  return {};
}

Result<Json> BackendCommandClient::send(http::Request request) const {
  CORVI_TRY_STATUS(login_guard());
  return send_without_auth_guard(std::move(request));
}

Result<Json> BackendCommandClient::send_without_auth_guard(http::Request request) const {
  return send_without_auth_guard_with_timeout(std::move(request), limits_.standard);
}

// The plain JSON calls all end here. `limit` covers the transfer as a whole, while the connect
// limit comes from the client.
Result<Json> BackendCommandClient::send_without_auth_guard_with_timeout(
    http::Request request, std::chrono::milliseconds limit) const {
  CORVI_TRY(response, transfer(std::move(request), limits_.connect, limit));
  return backend_response::backend_response_value(response);
}

Result<Json> BackendCommandClient::get(std::string_view path) const {
  return send(request("GET", path));
}

Result<Json> BackendCommandClient::post(std::string_view path, const Json& body) const {
  return send(json_request("POST", path, body));
}

Result<Json> BackendCommandClient::patch(std::string_view path, const Json& body) const {
  return send(json_request("PATCH", path, body));
}

Result<Json> BackendCommandClient::post_with_timeout(std::string_view path, const Json& body,
                                                     std::chrono::milliseconds limit) const {
  // The guard comes first, so without a token the body is not even serialised.
  CORVI_TRY_STATUS(login_guard());
  return send_without_auth_guard_with_timeout(json_request("POST", path, body), limit);
}

Result<Json> BackendCommandClient::get_diagnostic(std::string_view path) const {
  return send_without_auth_guard(request("GET", path));
}

Result<Json> BackendCommandClient::send_upload(http::Request request) const {
  return send_upload_with_timeout(std::move(request), limits_.upload);
}

Result<Json> BackendCommandClient::send_upload_with_timeout(http::Request request,
                                                            std::chrono::milliseconds limit) const {
  CORVI_TRY_STATUS(login_guard());
  return send_without_auth_guard_with_timeout(std::move(request), limit);
}

Result<std::string> BackendCommandClient::send_bytes(http::Request request) const {
  CORVI_TRY_STATUS(login_guard());
  CORVI_TRY(response, transfer(std::move(request), limits_.connect, limits_.download));
  // transfer passes error statuses through, so they are sorted out here; otherwise an error page
  // would be returned as the downloaded bytes. The error body is decoded to text because
  // backend_http_error looks for a code in it.
  if (response.status < 200 || response.status > 299) {
    return fail(backend_error::backend_http_error(static_cast<std::uint16_t>(response.status),
                                                  sse::decode_utf8(response.body)));
  }
  return std::move(response.body);
}

// Runs one request and blocks until it ends. Events already handed to `on_event` are not taken
// back if the stream fails later, so a caller must expect an error after some events.
Result<Json> BackendCommandClient::send_streaming_response_events_with_timeouts(
    http::Request request, const CancelToken& cancel, const StreamLimits& limits,
    const std::function<void(const Json&)>& on_event) const {
  CORVI_TRY_STATUS(login_guard());
  // The transfer stops on the run's cancel and on the open and body limits.
  const CancelToken stop = cancel.child();
  deadline::Alarm alarm(stop);
  // One alarm serves two phases in turn: first the wait for the head, then, for an answer that is
  // not a stream, the wait for its body.
  alarm.set(Clock::now() + limits.open);
  deadline::Alarm overall(stop);
  if (limits.total) overall.set(Clock::now() + *limits.total);

  bool head = false;
  bool stream = false;
  long status = 0;
  std::optional<std::string> type;
  sse::SseDecoder decoder;
  std::vector<Json> events;
  // Holds the reason when a body callback stops the transfer itself, since the HTTP error would
  // not name it. Each `return false` in the two lambdas below sets it first.
  std::optional<std::string> failure;
  const auto take_blocks = [&](std::vector<std::string> blocks) {
    for (const std::string& block : blocks) {
      auto event = backend_response::backend_event_from_sse_block(block);
      if (!event) {
        failure = std::move(event.error());
        return false;
      }
      // A block that carries no event is skipped and does not count towards the bound.
      if (!*event) continue;
      // Event 100,000 is still accepted; the next one ends the stream before it is delivered.
      if (events.size() == kMaxKeptEvents) {
        failure = stream_error(
            "response_too_large",
            fmt::format("Corvi-Server response stream held more than {} events.", kMaxKeptEvents), false);
        return false;
      }
      // Delivery must come before the push, which moves the event away.
      on_event(**event);
      events.push_back(std::move(**event));
    }
    return true;
  };
  const auto take_pushed = [&](std::string_view chunk) {
    // Blocks completed by this chunk are delivered before the overflow is looked at, so good
    // events ahead of an overlong line are not lost.
    if (!take_blocks(decoder.push(chunk))) return false;
    if (!decoder.overflowed()) return true;
    failure =
        stream_error("response_too_large",
                     fmt::format("Corvi-Server response stream sent a line or event longer than {} bytes.",
                                 sse::kMaxPendingBytes),
                     false);
    return false;
  };

  const std::size_t bound = bound_body(request);
  request.limits.connect = limits_.connect;
  // Limits each wait for data, not the whole transfer, so a long stream may go on while chunks
  // keep coming.
  request.limits.idle = limits.idle;
  request.cancel = stop;
  request.on_head = [&](const http::Response& received) {
    head = true;
    status = received.status;
    type = backend_response::content_type(received);
    // An error status is never treated as a stream, even with an event-stream type; its body is
    // collected for the error text.
    stream = status >= 200 && status <= 299 && type && backend_response::is_event_stream(*type);
    if (stream) {
      alarm.disarm();  // the idle limit takes over
    } else {
      alarm.set(Clock::now() + limits.body);
    }
    return true;
  };
  std::string body;
  request.on_body = [&](std::string_view chunk) {
    if (!stream) {
      // Raw bytes are gathered and decoded only at the end, because a chunk may stop in the middle
      // of a UTF-8 character.
      body.append(chunk);
      return true;
    }
    return take_pushed(chunk);
  };

  auto response = http::perform(request);
  if (!response) {
    using Kind = http::Error::Kind;
    const Kind kind = response.error().kind;
    // The order of these tests matters, as one stopped transfer can fit several. The recorded
    // reason is the most exact, then the caller's cancel, which is not retryable, then the overall
    // deadline, which can strike before or after the head.
    if (failure) return fail(std::move(*failure));
    if (cancel.is_cancelled())
      return fail(stream_error("stream_cancelled", "Corvi-Server response stream was cancelled.", false));
    if (overall.fired())
      return fail(stream_error("stream_timeout",
                               "Corvi-Server response stream did not end before its deadline.", true));
    if (head && kind == Kind::BodyTooLarge) return fail(response_too_large(bound));
    if (!head && alarm.fired()) {
      return fail(stream_error("stream_open_timeout",
                               "Corvi-Server response stream did not open before its deadline.", true));
    }
    if (!head) return fail(backend_error::backend_request_error(response.error()));
    if (!stream) {
      // Once the head of a plain answer is in, the alarm runs on the body limit, so a fired alarm
      // means a late body here, not a late head.
      return fail(alarm.fired() || kind == Kind::IdleTimeout ? backend_error::response_timeout()
                                                             : backend_error::response_read_failed());
    }
    if (kind == Kind::IdleTimeout)
      return fail(stream_error("stream_idle_timeout",
                               "Corvi-Server response stream exceeded its idle deadline.", true));
    return fail(stream_error("stream_failed", "Corvi-Server response stream failed.", true));
  }
  const std::string text = sse::decode_utf8(body);
  if (status < 200 || status > 299)
    return fail(backend_error::backend_http_error(static_cast<std::uint16_t>(status), text));
  // A successful answer that is not a stream is read like a plain call's; `on_event` is not called
  // for it.
  if (!stream) return backend_response::backend_response_value_from_text(text, type);
  // The decoder may still hold a last block when the body ends, so it is drained before folding. A
  // false result has set `failure`, which makes the dereference valid.
  if (!take_blocks(decoder.finish())) return fail(std::move(*failure));
  Json folded = backend_response::backend_response_value_from_events(std::move(events));
  // A stream cut short ends without the event that gives the answer its status.
  if (folded["status"].is_null())
    return fail(stream_error("stream_incomplete",
                             "Corvi-Server response stream ended before its final event.", true));
  return folded;
}

std::string url_query_encode(std::string_view text) {
  return encode(text);
}

std::string url_encode_path_segment(std::string_view text) {
  return encode(text);
}

// Unlike normalized_base_url, this does not trim the text or drop "/v1", and a path stays in the
// result. Credentials, a query or a fragment are refused. Removing trailing slashes makes two
// spellings that differ only there compare equal.
Result<std::string> normalized_session_origin(std::string_view text) {
  const auto invalid = [] { return fail("Corvi-Server configuration is invalid"); };
  auto url = web_url::parse(text);
  if (!url) return invalid();
  const bool acceptable = (url->scheme == "http" || url->scheme == "https") && url->host &&
                          url->username.empty() && url->password.empty() && !url->query && !url->fragment;
  if (!acceptable) return invalid();
  std::string origin = url->href();
  while (origin.ends_with('/'))
    origin.pop_back();
  return origin;
}

}  // namespace backend_client
