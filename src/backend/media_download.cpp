#include "backend/media_download.h"

#include <sys/mman.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <set>

#include "common/http.h"
#include "common/url_host.h"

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

// A body this large is mapped apart from the allocator's heap, and faulting it
// in 4 KiB pages would cost more than receiving it: 2 MiB pages are asked for.
constexpr std::size_t kHugePagesFrom = std::size_t{32} << 20;

// Advice only: where the system has no such pages, the body is held as usual.
void prefer_huge_pages(std::string& buffer) {
  if (buffer.capacity() < kHugePagesFrom) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(buffer.data());
  const std::uintptr_t first = (start + page - 1) / page * page;
  const std::uintptr_t end = (start + buffer.capacity()) / page * page;
  ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

// Redirect statuses that carry a Location to follow.
const std::set<long> kRedirects = {301, 302, 303, 307, 308};
constexpr int kMaxRedirects = 10;

bool is_error_status(long status) {
  return status >= 400 && status <= 599;
}

// One GET; with `location` set, a redirect's target is put there and the
// transfer stops at its head.
std::expected<std::string, FetchFailure> fetch_hop(const std::string& url, const FetchOptions& options,
                                                   std::chrono::milliseconds total,
                                                   std::optional<std::string>* location) {
  // Plain http reaches this machine only; over https a name must not
  // resolve its way to an address media_url_allowed refuses when written out.
  http::Request request{.method = "GET",
                        .url = url,
                        .public_peers_only = url.starts_with("https:"),
                        .resolve = options.resolve};
  request.limits.connect = options.limits.connect;
  request.limits.total = total;
  bool head = false;
  bool too_large = false;
  long status = 0;
  std::string body;
  request.on_head = [&](const http::Response& received) {
    // A redirect to follow is not the answer: its target is judged before
    // anything connects to it.
    if (location != nullptr && kRedirects.contains(received.status)) {
      if (const auto target = received.header("location")) {
        *location = std::string(*target);
        return false;
      }
    }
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
      prefer_huge_pages(body);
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
  if (location != nullptr && location->has_value()) return std::string();
  if (too_large) return std::unexpected(FetchFailure::TooLarge);
  if (head && is_error_status(status)) return std::unexpected(FetchFailure::HttpStatus);
  if (response) return body;
  using Kind = http::Error::Kind;
  const Kind kind = response.error().kind;
  const bool timed_out = kind == Kind::TotalTimeout || kind == Kind::IdleTimeout;
  if (!head) {
    if (kind == Kind::Refused) return std::unexpected(FetchFailure::Refused);
    if (kind == Kind::ConnectTimeout) return std::unexpected(FetchFailure::ConnectTimeout);
    return std::unexpected(timed_out ? FetchFailure::RequestTimeout : FetchFailure::Network);
  }
  return std::unexpected(timed_out ? FetchFailure::BodyTimeout : FetchFailure::BodyRead);
}

// The absolute URL a Location names, read against the URL that answered it.
std::optional<web_url::Url> redirect_target(const web_url::Url& from, std::string_view location) {
  if (auto absolute = web_url::parse(location)) return std::move(*absolute);
  std::string origin = from.scheme + "://" + from.host.value_or("");
  if (from.port) origin += ":" + std::to_string(*from.port);
  std::string target;
  if (location.starts_with("//")) {
    target = from.scheme + ":" + std::string(location);
  } else if (location.starts_with('/')) {
    target = origin + std::string(location);
  } else if (location.starts_with('?')) {
    target = origin + from.pathname() + std::string(location);
  } else {
    std::string folder = from.pathname();
    folder.erase(folder.rfind('/') + 1);
    target = origin + folder + std::string(location);
  }
  auto parsed = web_url::parse(target);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

std::expected<std::string, FetchFailure> fetch(const std::string& url, const FetchOptions& options) {
  if (!options.follow_redirects) return fetch_hop(url, options, options.limits.total, nullptr);
  // Redirects are followed here, not by the transfer, so every hop passes the
  // rule the first one passed, as the one URL parser reads it.
  const auto deadline = std::chrono::steady_clock::now() + options.limits.total;
  auto current = parse_web_url(url);
  for (int hop = 0; current && media_url_allowed(*current); ++hop) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) return std::unexpected(FetchFailure::RequestTimeout);
    std::optional<std::string> location;
    auto body = fetch_hop(current->href(), options, left, &location);
    if (!location) return body;
    if (hop == kMaxRedirects) return std::unexpected(FetchFailure::Network);
    current = redirect_target(*current, *location);
  }
  return std::unexpected(FetchFailure::Refused);
}

std::optional<web_url::Url> parse_web_url(std::string_view text) {
  auto parsed = web_url::parse(text);
  if (!parsed || (parsed->scheme != "https" && parsed->scheme != "http")) return std::nullopt;
  return std::move(*parsed);
}

bool media_url_allowed(const web_url::Url& url) {
  // A name is not resolved here; an address written out must be a public one.
  if (url.scheme == "https") return url.host && !url_host::names_local_network(*url.host);
  return url.scheme == "http" && url.host && (*url.host == "127.0.0.1" || *url.host == "localhost");
}

Result<std::string> download_bytes(std::string_view url, std::size_t cap, const DownloadLimits& limits) {
  const auto parsed = parse_web_url(url);
  if (!parsed || !media_url_allowed(*parsed)) return fail("Invalid media URL");
  auto bytes = fetch(parsed->href(), {.cap = cap, .follow_redirects = false, .limits = limits});
  if (bytes) return std::move(*bytes);
  if (bytes.error() == FetchFailure::Refused) return fail("Invalid media URL");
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
