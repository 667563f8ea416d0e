#pragma once
// Fetching generated media from the address Corvi-Server hands out: one GET
// with no headers of ours, a cap on what it may hold (a declared length over
// the cap refused before the body, every chunk counted before it is kept),
// and the failures told apart so each caller can word them its own way.

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/web_url.h"

namespace media_download {

struct DownloadLimits {
  std::chrono::milliseconds connect{5'000};
  // The whole exchange, body included.
  std::chrono::milliseconds total{120'000};
};

struct FetchOptions {
  std::size_t cap = 0;
  // At most 10 when on, each hop (the first too) held to media_url_allowed
  // before anything connects to it; a refused hop fails as Refused.
  bool follow_redirects = false;
  DownloadLimits limits;
  // As http::Request::resolve, for every hop.
  std::vector<std::string> resolve;
};

enum class FetchFailure {
  ConnectTimeout,  // no connection within the connect limit
  RequestTimeout,  // the limit ran out before the response head
  Network,         // no response head for any other reason
  HttpStatus,      // 400 to 599
  TooLarge,        // declared or received past the cap
  BodyTimeout,     // the limit ran out while the body arrived
  BodyRead,        // the body broke off
  Refused,         // a hop not allowed, or an https name resolved to such an address
};

// GET `url` (already checked by the caller) into memory. Over https only a
// public peer is connected to, whatever address the host's name resolves to.
std::expected<std::string, FetchFailure> fetch(const std::string& url, const FetchOptions& options);

// An absolute http or https URL, as the WHATWG parser writes it.
std::optional<web_url::Url> parse_web_url(std::string_view text);

// https to any host but an address of this machine or a private network
// (url_host::names_local_network); plain http only to this machine, by the
// parsed host.
bool media_url_allowed(const web_url::Url& url);

// The guarded downloader of the agent's media steps: the bytes, or "Invalid
// media URL", "Media download failed" or "Media download too large".
// Redirects are not followed: a 3xx answer's own body is the download.
Result<std::string> download_bytes(std::string_view url, std::size_t cap, const DownloadLimits& limits = {});

// "png", "jpg", "gif" or "webp" by the leading bytes; none for anything else
// (an HTML error page, an SVG, an empty body).
std::optional<std::string_view> picture_kind(std::string_view bytes);

}  // namespace media_download
