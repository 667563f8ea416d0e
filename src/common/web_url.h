#pragma once
// Absolute URLs parsed and serialised as browsers do (the WHATWG URL
// Standard), so the text we hand to the opener or the interface is the one a
// browser would produce: lower-cased scheme and domain, default port dropped,
// dot segments resolved, unsafe characters percent-encoded.
//
// Only absolute URLs are parsed; there is no base URL.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace web_url {

struct Url {
  std::string scheme;  // lower case, without ':'
  std::string username;
  std::string password;
  std::optional<std::string> host;  // serialised; "" for file URLs without a host
  std::optional<std::uint16_t> port;
  // Path segments; for a URL with an opaque path ("mailto:x", "corvi:quick-corvi")
  // the single item is the whole path.
  std::vector<std::string> path;
  bool opaque_path = false;
  std::optional<std::string> query;     // without '?'
  std::optional<std::string> fragment;  // without '#'

  bool special() const;
  // The path as text: the opaque path, or "/" + segments joined by "/".
  std::string pathname() const;
  // The whole URL as text.
  std::string href() const;
};

// Parses `input` (UTF-8) as an absolute URL. The error says why it is not one:
// "invalid URL: <reason>".
Result<Url> parse(std::string_view input);

}  // namespace web_url
