/*
 * Turns text into a Url with a state machine and writes a Url back as text. parse() cleans the
 * input, then walks it one code point at a time while the current state fills fields of a single
 * Url. Unfinished pieces collect in a buffer shared by the states, so a state clears it before
 * moving on unless the next one is meant to inherit it. One extra turn with kEof lets the last
 * state close what it holds. href() depends on the difference between an absent and an empty
 * optional: that decides whether "//", "?" and "#" are written.
 */
#include "common/web_url.h"

#include <fmt/format.h>

#include "common/text.h"
#include "common/url_encoding.h"
#include "common/url_host.h"

namespace web_url {
namespace {

using namespace url_encoding;

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// --- Paths ------------------------------------------------------------------

bool is_windows_drive_letter(std::string_view s, bool normalized_only = false) {
  // With `normalized_only` just "C:" counts; otherwise the older spelling "C|" does too.
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) &&
         (s[1] == ':' || (!normalized_only && s[1] == '|'));
}

bool is_single_dot(std::string_view s) {
  return s == "." || text::ascii_lower(s) == "%2e";
}

bool is_double_dot(std::string_view s) {
  // Either dot may be typed as %2e in upper or lower case, so "%2E." climbs a level just as ".."
  // does.
  const std::string lower = text::ascii_lower(s);
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 && is_windows_drive_letter(url.path[0], true)) return;
  if (!url.path.empty()) url.path.pop_back();
}

// A state that must leave its current character to the next one steps back with --p, because the
// loop's ++p then lands on that character again.
enum class State {
  SchemeStart,
  Scheme,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  PathOrAuthority,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

}  // namespace

bool Url::special() const {
  return is_special_scheme(scheme);
}

std::string Url::pathname() const {
  if (opaque_path) return path.empty() ? std::string() : path.front();
  std::string out;
  for (const std::string& segment : path) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    // A password without a username is still written, as ":pw@"; an empty password loses its
    // colon, so "user:@h" comes back as "user@h".
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += '@';
    }
    out += *host;
    if (port) out += fmt::format(":{}", *port);
  } else if (!opaque_path && path.size() > 1 && path.front().empty()) {
    // Without a host, a path whose first segment is empty would start with "//" and be read back
    // as an authority. The segments "" and "x" are therefore written "web:/.//x", and parsing
    // drops the dot segment again.
    out += "/.";
  }
  out += pathname();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

Result<Url> parse(std::string_view text_input) {
  // Leading and trailing C0 controls and spaces go, and so do tabs and line
  // breaks anywhere.
  std::u32string input;
  {
    std::u32string all = code_points(text::decode_lossy(text_input));
    std::size_t begin = 0;
    std::size_t end = all.size();
    while (begin < end && all[begin] <= 0x20)
      ++begin;
    while (end > begin && all[end - 1] <= 0x20)
      --end;
    for (std::size_t i = begin; i < end; ++i) {
      if (all[i] != 0x09 && all[i] != 0x0A && all[i] != 0x0D) input.push_back(all[i]);
    }
  }

  Url url;
  State state = State::SchemeStart;
  std::u32string buffer;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  std::u32string query_buffer;

  // The pointer may step back to -1 before an iteration and reprocess the end.
  const auto length = static_cast<std::ptrdiff_t>(input.size());
  const auto remaining_starts_with = [&](std::ptrdiff_t p, char32_t c) {
    return p + 1 < length && input[static_cast<std::size_t>(p + 1)] == c;
  };

  // Running up to p == length gives each state a turn with kEof, even for empty input, which fails
  // in SchemeStart.
  for (std::ptrdiff_t p = 0; p <= length; ++p) {
    const char32_t c = p < length ? input[static_cast<std::size_t>(p)] : kEof;
    switch (state) {
      case State::SchemeStart:
        if (is_ascii_alpha(c)) {
          buffer.push_back(ascii_lower(c));
          state = State::Scheme;
        } else {
          return fail("invalid URL: relative URL without a base");
        }
        break;

      case State::Scheme:
        if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(ascii_lower(c));
        } else if (c == ':') {
          url.scheme.clear();
          // The buffer holds only ASCII letters, digits, '+', '-' and '.', so narrowing to char
          // loses nothing.
          for (const char32_t b : buffer)
            url.scheme.push_back(static_cast<char>(b));
          buffer.clear();
          if (url.scheme == "file") {
            state = State::File;
          } else if (url.special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining_starts_with(p, '/')) {
            state = State::PathOrAuthority;
            ++p;
          } else {
            // No slash follows the colon, so the rest is one opaque item: "localhost:80" has the
            // scheme "localhost" and the path "80". The item is added now because OpaquePath
            // appends to path.front().
            url.opaque_path = true;
            url.path.emplace_back();
            state = State::OpaquePath;
          }
        } else {
          return fail("invalid URL: relative URL without a base");
        }
        break;

      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining_starts_with(p, '/')) {
          ++p;
        } else {
          --p;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::Authority:
        if (c == '@') {
          // Only the last '@' ends the credentials. In "a@b@host" the first gives the username
          // "a"; the second shows that the earlier one was data, so "%40b" is appended and the
          // username becomes "a%40b".
          if (at_sign_seen) buffer.insert(0, U"%40");
          at_sign_seen = true;
          for (const char32_t b : buffer) {
            // Only the first colon separates the username from the password. The flag outlives
            // this loop, so text after a further '@' still goes to the password.
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            percent_encode(password_token_seen ? url.password : url.username, b, EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return fail("invalid URL: credentials without a host");
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer.push_back(c);
        }
        break;

      case State::Host:
        // Colons within brackets belong to an IPv6 address: in "[::1]:80" only the one after ']'
        // starts the port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return fail("invalid URL: missing host");
          CORVI_TRY(host, url_host::parse(buffer, !url.special()));
          url.host = std::move(host);
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          --p;
          if (url.special() && buffer.empty()) return fail("invalid URL: missing host");
          CORVI_TRY(host, url_host::parse(buffer, !url.special()));
          url.host = std::move(host);
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(c);
        }
        break;

      case State::Port:
        if (is_ascii_digit(c)) {
          buffer.push_back(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (const char32_t digit : buffer) {
              port = port * 10 + (digit - '0');
              // Checking after each digit keeps the sum far below the 32-bit limit however long
              // the port is, while leading zeros stay harmless: "00080" is 80.
              if (port > 65535) return fail("invalid URL: port out of range");
            }
            const auto known = default_port(url.scheme);
            url.port = known && *known == port ? std::nullopt : std::optional<std::uint16_t>(port);
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return fail("invalid URL: invalid port");
        }
        break;

      case State::File:
        url.host = "";
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          std::string buffered;
          for (const char32_t b : buffer)
            append_utf8(buffered, b);
          if (is_windows_drive_letter(buffered)) {
            // The buffer is deliberately kept: Path meets the same delimiter next and stores the
            // buffered letter as its segment.
            state = State::Path;  // the drive letter is the first segment, not a host
          } else if (buffer.empty()) {
            url.host = "";
            state = State::PathStart;
          } else {
            CORVI_TRY(host, url_host::parse(buffer, false));
            url.host = host == "localhost" ? std::string() : std::move(host);
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer.push_back(c);
        }
        break;

      case State::PathStart:
        if (url.special()) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      case State::Path: {
        const bool slash = c == '/' || (url.special() && c == '\\');
        if (c == kEof || slash || c == '?' || c == '#') {
          std::string segment;
          for (const char32_t b : buffer)
            append_utf8(segment, b);
          if (is_double_dot(segment)) {
            shorten_path(url);
            // A dot segment that ends the path leaves an empty segment behind, so "/a/b/.." gives
            // "/a/" and not "/a". When a slash follows, the next segment supplies the ending.
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot(segment)) {
            if (!slash) url.path.emplace_back();
          } else {
            if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(segment))
              segment[1] = ':';
            url.path.push_back(std::move(segment));
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          // The buffer holds the segment already percent-encoded, one byte per item.
          std::string encoded;
          percent_encode(encoded, c, EncodeSet::Path);
          for (const char ch : encoded)
            buffer.push_back(static_cast<unsigned char>(ch));
        }
        break;
      }

      case State::OpaquePath:
        if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c == ' ') {
          const bool before_query_or_fragment =
              remaining_starts_with(p, '?') || remaining_starts_with(p, '#');
          // Only the space directly before '?' or '#' is encoded: "web:a  ?q" keeps its first
          // space and turns the second into "%20". Spaces at the very end were trimmed earlier.
          url.path.front() += before_query_or_fragment ? "%20" : " ";
        } else if (c != kEof) {
          percent_encode(url.path.front(), c, EncodeSet::C0Control);
        }
        break;

      case State::Query:
        // The query is encoded in one go when it ends, so the kEof turn is needed to store a query
        // without a fragment.
        if (c == '#' || c == kEof) {
          *url.query +=
              percent_encode(query_buffer, url.special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
          query_buffer.clear();
          if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          query_buffer.push_back(c);
        }
        break;

      case State::Fragment:
        if (c != kEof) percent_encode(*url.fragment, c, EncodeSet::Fragment);
        break;
    }
  }
  return url;
}

}  // namespace web_url
