#include "backend/media_download.h"

#include <charconv>

#include "common/http.h"

namespace media_download {
namespace {

std::optional<std::size_t> declared_length(const http::Response& head) {
  const auto value = head.header("content-length");
  if (!value) return std::nullopt;
  std::size_t length = 0;
  const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), length);
  if (error == std::errc::result_out_of_range) return std::numeric_limits<std::size_t>::max();
  if (error != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return length;
}

bool is_error_status(long status) {
  return status >= 400 && status <= 599;
}

}  // namespace

std::expected<std::string, FetchFailure> fetch(const std::string& url, const FetchOptions& options) {
  http::Request request{.method = "GET", .url = url, .follow_redirects = options.follow_redirects};
  request.limits.connect = options.limits.connect;
  request.limits.total = options.limits.total;
  bool head = false;
  bool too_large = false;
  long status = 0;
  std::string body;
  request.on_head = [&](const http::Response& received) {
    // A redirect about to be followed is not the answer.
    if (options.follow_redirects && received.status >= 300 && received.status <= 399) return true;
    head = true;
    status = received.status;
    if (is_error_status(status)) return false;
    if (const auto length = declared_length(received)) {
      if (*length > options.cap) {
        too_large = true;
        return false;
      }
      // One allocation of the declared size: growing by doubling would hold
      // half as much again at the peak.
      body.reserve(*length);
    }
    return true;
  };
  request.on_body = [&](std::string_view chunk) {
    if (chunk.size() > options.cap - body.size()) {
      too_large = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  auto response = http::perform(request);
  if (too_large) return std::unexpected(FetchFailure::TooLarge);
  if (head && is_error_status(status)) return std::unexpected(FetchFailure::HttpStatus);
  if (response) return body;
  using Kind = http::Error::Kind;
  const Kind kind = response.error().kind;
  const bool timed_out = kind == Kind::TotalTimeout || kind == Kind::IdleTimeout;
  if (!head) {
    if (kind == Kind::ConnectTimeout) return std::unexpected(FetchFailure::ConnectTimeout);
    return std::unexpected(timed_out ? FetchFailure::RequestTimeout : FetchFailure::Network);
  }
  return std::unexpected(timed_out ? FetchFailure::BodyTimeout : FetchFailure::BodyRead);
}

std::optional<web_url::Url> parse_web_url(std::string_view text) {
  auto parsed = web_url::parse(text);
  if (!parsed || (parsed->scheme != "https" && parsed->scheme != "http")) return std::nullopt;
  return std::move(*parsed);
}

bool media_url_allowed(const web_url::Url& url) {
  if (url.scheme == "https") return true;
  return url.scheme == "http" && url.host && (*url.host == "127.0.0.1" || *url.host == "localhost");
}

Result<std::string> download_bytes(std::string_view url, std::size_t cap, const DownloadLimits& limits) {
  const auto parsed = parse_web_url(url);
  if (!parsed || !media_url_allowed(*parsed)) return fail("Invalid media URL");
  auto bytes = fetch(parsed->href(), {.cap = cap, .follow_redirects = false, .limits = limits});
  if (bytes) return std::move(*bytes);
  return fail(bytes.error() == FetchFailure::TooLarge ? "Media download too large" : "Media download failed");
}

std::optional<std::string_view> picture_kind(std::string_view bytes) {
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return "png";
  if (bytes.starts_with("\xff\xd8\xff")) return "jpg";
  if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return "gif";
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return "webp";
  return std::nullopt;
}

}  // namespace media_download
