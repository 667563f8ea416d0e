#pragma once
// One HTTP request over libcurl, with connect, total and idle limits that are
// reported apart, a bound on the body, streaming (in chunks or in lines),
// multipart forms and a cancel that wakes the transfer at once. Every transfer
// draws on one process-wide pool of connections, name lookups and TLS
// sessions, so a request to a host already reached skips those set-ups.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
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

// A body read piece by piece while it is sent, so it is never held whole.
// `read` writes the next piece straight into the transfer's send buffer, into
// `room` or less of it, and answers how many bytes it wrote (0 at the end) or
// an error text, which stops the transfer with Error::Kind::Aborted. Sent with
// a declared length of `size`, and no Content-Type unless the request's
// headers set one.
struct BodyStream {
  std::uint64_t size = 0;
  std::function<std::expected<std::size_t, std::string>(std::span<char> room)> read;
};

struct Limits {
  // Name resolution, TCP and TLS set-up.
  std::chrono::milliseconds connect = std::chrono::seconds(10);
  // The whole request.
  std::optional<std::chrono::milliseconds> total;
  // Silence after the response headers arrived, counted from the last byte.
  std::optional<std::chrono::milliseconds> idle;
  // The response body, collected or streamed; a longer one stops the
  // transfer with Error::Kind::BodyTooLarge as soon as it passes the bound.
  std::optional<std::size_t> max_body_bytes;
  // One line given to Request::on_line, without its line end; a longer one
  // stops the transfer with Error::Kind::BodyTooLarge.
  std::size_t max_line_bytes = std::size_t{1} << 20;
};

struct Response {
  long status = 0;
  // Headers of the final response, names lower-cased.
  Headers headers;
  std::string body;

  // The first value of the header `lower_case_name`.
  std::optional<std::string_view> header(std::string_view lower_case_name) const;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::variant<std::string, Form, BodyStream> body;
  bool follow_redirects = false;
  Limits limits;
  // When set, receives the response body as it arrives (which is then not
  // collected); returning false stops the transfer with Error::Kind::Aborted.
  std::function<bool(std::string_view chunk)> on_body;
  // When set (and on_body is not), receives the response body line by line as
  // it arrives: lines end at "\r\n", "\n" or "\r", and a last line without an
  // end is given at the end of the body. Returning false stops the transfer
  // with Error::Kind::Aborted.
  std::function<bool(std::string_view line)> on_line;
  // When set, receives the final response's status and headers (names
  // lower-cased, the body empty) once they are complete, before any of the
  // body: what a caller needs to judge a streamed body by its head, or to tell
  // a stalled head from a stalled body. Returning false stops the transfer with
  // Error::Kind::Aborted.
  std::function<bool(const Response& head)> on_head;
  // Upload progress: bytes sent so far and bytes to send in all.
  std::function<void(std::uint64_t sent, std::uint64_t total)> on_upload_progress;
  std::optional<CancelToken> cancel;
  // Off only to measure what the shared pool saves: the transfer then opens
  // its own connection and drops it at the end.
  bool shared_pool = true;
  // Connects to public addresses only: a peer of this machine or of a private
  // network (url_host::names_local_network) fails the transfer with
  // Error::Kind::Refused. The address judged is the one each connection is
  // opened to, so no name lookup can answer its way past the rule between a
  // check and the connect, and a pooled connection is judged by its peer before
  // it is reused. Such a transfer goes through no proxy: the peer judged is the
  // server itself.
  bool public_peers_only = false;
  // Names answered without a lookup: "host:port:address", as curl's resolve
  // list takes them. The answers join the shared name cache. How a test points
  // a name at a server of its own.
  std::vector<std::string> resolve;
};

struct Error {
  enum class Kind {
    ConnectTimeout,
    TotalTimeout,
    IdleTimeout,
    Cancelled,
    Aborted,       // a callback of the request stopped it
    BodyTooLarge,  // the body or one streamed line passed its bound
    Connect,       // refused, unreachable, name not resolved
    Refused,       // public_peers_only, and the peer is local or private
    Tls,
    Transport,
  };
  Kind kind;
  std::string message;
};

// Performs `request` on the calling thread. A response of any status is a
// Response; only a transfer that did not complete is an Error.
std::expected<Response, Error> perform(const Request& request);

// Closes the pooled connections no transfer is using, so a server about to
// stop need not wait out their keep-alive.
void close_idle_connections();

}  // namespace http
