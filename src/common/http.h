#pragma once
// One HTTP request over libcurl, with connect, total and idle limits that are
// reported apart, streaming, multipart forms and a cancel that wakes the
// transfer at once.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/cancel_token.h"

namespace http {

// Header name/value pairs in order; a name may repeat.
using Headers = std::vector<std::pair<std::string, std::string>>;

struct FormPart {
  std::string name;
  std::optional<std::string> file_name;
  std::string content_type;  // none sent when empty
  std::string data;
};

// A multipart/form-data body.
struct Form {
  std::vector<FormPart> parts;
};

struct Limits {
  // Name resolution, TCP and TLS set-up.
  std::chrono::milliseconds connect = std::chrono::seconds(10);
  // The whole request.
  std::optional<std::chrono::milliseconds> total;
  // Silence after the response headers arrived, counted from the last byte.
  std::optional<std::chrono::milliseconds> idle;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::variant<std::string, Form> body;
  bool follow_redirects = false;
  Limits limits;
  // When set, receives the response body as it arrives (which is then not
  // collected); returning false stops the transfer with Error::Kind::Aborted.
  std::function<bool(std::string_view chunk)> on_body;
  // Upload progress: bytes sent so far and bytes to send in all.
  std::function<void(std::uint64_t sent, std::uint64_t total)> on_upload_progress;
  std::optional<CancelToken> cancel;
};

struct Response {
  long status = 0;
  // Headers of the final response, names lower-cased.
  Headers headers;
  std::string body;

  // The first value of the header `lower_case_name`.
  std::optional<std::string_view> header(std::string_view lower_case_name) const;
};

struct Error {
  enum class Kind {
    ConnectTimeout,
    TotalTimeout,
    IdleTimeout,
    Cancelled,
    Aborted,  // a callback of the request stopped it
    Connect,  // refused, unreachable, name not resolved
    Tls,
    Transport,
  };
  Kind kind;
  std::string message;
};

// Performs `request` on the calling thread. A response of any status is a
// Response; only a transfer that did not complete is an Error.
std::expected<Response, Error> perform(const Request& request);

}  // namespace http
