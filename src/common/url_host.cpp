/*
 * Turns the host part of a URL into its canonical text or an error. parse picks one of three
 * routes: a bracketed host goes through parse_ipv6 and serialize_ipv6, an opaque host is only
 * checked and percent-encoded, and any other host is percent-decoded, mapped to ASCII, checked for
 * forbidden characters and, if its last label looks numeric, rewritten as a dotted IPv4 address.
 * names_local_network is a separate test on finished host text; it compares and parses that text
 * and looks up no names.
 */
#include "common/url_host.h"

#include <arpa/inet.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "common/text.h"
#include "common/url_encoding.h"

namespace url_host {
namespace {

using namespace url_encoding;

bool is_forbidden_host_code_point(char32_t c) {
  switch (c) {
    case 0x00:
    case 0x09:
    case 0x0A:
    case 0x0D:
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// '%' is refused here but not for opaque hosts: a domain has already been percent-decoded, so one
// that remains is a literal character, while opaque hosts keep their escapes.
bool is_forbidden_domain_code_point(char32_t c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// --- IPv6 -------------------------------------------------------------------

using Ipv6 = std::array<std::uint16_t, 8>;

// `piece` is the index of the next piece to fill and `compress` the index just after the zero
// piece that "::" stands for. Reading through `at` yields kEof past the end, so looking ahead
// needs no length checks.
Result<Ipv6> parse_ipv6(const std::u32string& input) {
  Ipv6 address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) { return i < input.size() ? input[i] : kEof; };
  const auto invalid = [] { return fail("invalid URL: invalid IPv6 address"); };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return invalid();
    p += 2;
    // "::" stands for at least one zero piece, so the index moves past it.
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return invalid();
    // The colon after a piece is consumed further down, so one found here is the second of a "::".
    // Two of them would leave the lengths of the gaps undecided.
    if (at(p) == ':') {
      if (compress) return invalid();
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // Stops after four digits; a fifth is then neither ':' nor the end and is refused below.
    while (length < 4 && is_ascii_hex(at(p))) {
      value = value * 0x10 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0) return invalid();
      // The digits were read as hex and must be read again as decimal.
      p -= length;
      // The IPv4 part needs two pieces, so it can start at piece 6 at the latest.
      if (piece > 6) return invalid();
      std::size_t numbers_seen = 0;
      while (at(p) != kEof) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return invalid();
          }
        }
        if (!is_ascii_digit(at(p))) return invalid();
        while (is_ascii_digit(at(p))) {
          const unsigned number = at(p) - '0';
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            // A second digit after a leading zero is refused: "0" is fine, "01" is not.
            return invalid();
          } else {
            *ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return invalid();
          ++p;
        }
        // Two numbers share a piece: 192 and 168 give 0xC0 * 0x100 + 0xA8 = 0xC0A8.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return invalid();
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon must be followed by something, so "1:" fails while "1::" goes on.
      if (at(p) == kEof) return invalid();
    } else if (at(p) != kEof) {
      return invalid();
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the pieces written after "::" to the end, last one first, leaving zeros in the gap.
    // "1::2:3" fills pieces 0, 2 and 3 with `compress` at 2, so two swaps carry 3 to piece 7 and 2
    // to piece 6.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return invalid();
  }
  return address;
}

std::string serialize_ipv6(const Ipv6& address) {
  // The first longest run of two or more zero pieces is written as "::".
  std::optional<std::size_t> compress;
  // Starting at 1 with a strict comparison keeps a lone zero piece as "0" and prefers the earlier
  // of two equal runs.
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t run = 0;
    while (i + run < 8 && address[i + run] == 0)
      ++run;
    if (run > best) {
      best = run;
      compress = i;
    }
    i += run == 0 ? 1 : run;
  }
  std::string out = "[";
  bool ignore_zero = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (compress == i) {
      // A preceding piece has already written one colon, so only a run at the very start needs
      // both: "1:" and ":" and "1" make "1::1".
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    out += fmt::format("{:x}", address[i]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// --- IPv4 -------------------------------------------------------------------

// One dotted part as a number (decimal, 0x hex or 0 octal); nothing when it is
// not a number. Values beyond 2^32 saturate, which is enough to refuse them.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    // "0x" with nothing after it leaves no digits to read and counts as 0.
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (const char ch : input) {
    const auto c = static_cast<unsigned char>(ch);
    unsigned digit = 0;
    if (radix == 16 && is_ascii_hex(c)) {
      digit = static_cast<unsigned>(hex_value(c));
    } else if (is_ascii_digit(c) && static_cast<unsigned>(c - '0') < radix) {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    // The cap also keeps the product far from overflowing 64 bits, however many digits follow.
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 40);
  }
  return value;
}

// Returns at least one part, even for empty input, so callers may use back() unchecked. "a.b."
// gives "a", "b" and an empty part. The parts are views into `input`.
std::vector<std::string_view> split_dots(std::string_view input) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = input.find('.', start);
    parts.push_back(
        input.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool ends_in_a_number(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() &&
      std::ranges::all_of(last, [](char c) { return is_ascii_digit(static_cast<unsigned char>(c)); }))
    return true;
  return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("invalid URL: invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (const std::string_view part : parts) {
    const auto number = parse_ipv4_number(part);
    if (!number) return fail("invalid URL: invalid IPv4 address");
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail("invalid URL: invalid IPv4 address");
  }
  // The last number fills all bytes the earlier ones leave over, so its limit depends on the
  // count: below 2^32 for one part, below 256 for four. "127.1" allows up to 2^24 - 1 and becomes
  // 127.0.0.1.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size()))))
    return fail("invalid URL: invalid IPv4 address");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xFF, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                     address & 0xFF);
}

// --- Hosts ------------------------------------------------------------------

const UIDNA* uts46() {
  static const std::unique_ptr<UIDNA, void (*)(UIDNA*)> idna = [] {
    UErrorCode error = U_ZERO_ERROR;
    // Nontransitional processing keeps letters such as "ß" distinct instead of mapping them to
    // "ss".
    UIDNA* opened = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                        UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                    &error);
    return std::unique_ptr<UIDNA, void (*)(UIDNA*)>(U_SUCCESS(error) ? opened : nullptr, uidna_close);
  }();
  return idna.get();
}

Result<std::string> domain_to_ascii(const std::string& domain) {
  const bool plain_ascii =
      std::ranges::all_of(domain, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  bool punycode = false;
  for (const std::string_view label : split_dots(domain)) {
    // Such a label is plain ASCII but carries encoded Unicode, so it must go through ICU to be
    // checked.
    if (label.size() >= 4 && text::ascii_lower(label.substr(0, 4)) == "xn--") punycode = true;
  }
  std::string ascii;
  if (plain_ascii && !punycode) {
    ascii = text::ascii_lower(domain);
  } else {
    const UIDNA* idna = uts46();
    if (idna == nullptr) return fail("invalid URL: international domain names are unavailable");
    std::string out(std::max<std::size_t>(domain.size() * 4, 64), '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode error = U_ZERO_ERROR;
    int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                            out.data(), static_cast<int32_t>(out.size()), &info, &error);
    if (error == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<std::size_t>(length));
      // ICU returns at once if the error code already holds a failure, so it is cleared before the
      // retry with the exact length.
      error = U_ZERO_ERROR;
      info = UIDNA_INFO_INITIALIZER;
      length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                      static_cast<int32_t>(out.size()), &info, &error);
    }
    // Hyphen placement and DNS lengths are not checked by browsers.
    constexpr uint32_t kIgnored = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                  UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_EMPTY_LABEL |
                                  UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
    // ICU reports faults in the name itself through info.errors while the error code can still say
    // success, so both are tested.
    if (U_FAILURE(error) || (info.errors & ~kIgnored) != 0) return fail("invalid URL: invalid domain name");
    out.resize(static_cast<std::size_t>(length));
    ascii = std::move(out);
  }
  if (ascii.empty()) return fail("invalid URL: empty host");
  return ascii;
}

}  // namespace

Result<std::string> parse(const std::u32string& input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    // This also refuses a lone "[", so the subtraction of 2 below cannot wrap around.
    if (input.back() != ']') return fail("invalid URL: invalid IPv6 address");
    CORVI_TRY(address, parse_ipv6(input.substr(1, input.size() - 2)));
    return serialize_ipv6(address);
  }
  if (opaque) {
    if (std::ranges::any_of(input, is_forbidden_host_code_point))
      return fail("invalid URL: forbidden character in host");
    return percent_encode(input, EncodeSet::C0Control);
  }
  std::string utf8;
  for (const char32_t c : input)
    append_utf8(utf8, c);
  // Decoding comes before the ASCII mapping so that "%65xample" and "example" name the same host.
  // The decoded bytes may not be UTF-8, hence the lossy step.
  const std::string domain = text::decode_lossy(percent_decode(utf8));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  // Checked on the final text because decoding can bring such characters in: "a%2Fb" has become
  // "a/b" by now.
  if (std::ranges::any_of(
          *ascii, [](char c) { return is_forbidden_domain_code_point(static_cast<unsigned char>(c)); }))
    return fail("invalid URL: forbidden character in host");
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

namespace {

// The masks select whole ranges: for 172 the second byte may be 16 to 31 (31 & 0xF0 is 16, 32 &
// 0xF0 is 32), and for 100 it may be 64 to 127.
bool local_ipv4(const std::array<std::uint8_t, 4>& a) {
  return a[0] == 0 || a[0] == 10 || a[0] == 127 || (a[0] == 169 && a[1] == 254) ||
         (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168) ||
         (a[0] == 100 && (a[1] & 0xC0) == 64) || (a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255);
}

}  // namespace

// Expects a host as parse writes it: lower case, IPv6 in brackets, IPv4 as four decimal parts. Any
// other name makes inet_pton fail and gives false.
bool names_local_network(std::string_view host) {
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  if (host.starts_with('[') && host.ends_with(']')) {
    const std::string inner(host.substr(1, host.size() - 2));
    std::array<std::uint8_t, 16> a{};
    if (::inet_pton(AF_INET6, inner.c_str(), a.data()) != 1) return false;
    const bool zero_head = std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t b) { return b == 0; });
    if (zero_head && a[10] == 0xFF && a[11] == 0xFF) return local_ipv4({a[12], a[13], a[14], a[15]});
    const bool unspecified_or_loopback =
        std::all_of(a.begin(), a.begin() + 15, [](std::uint8_t b) { return b == 0; }) && a[15] <= 1;
    // Besides "::" and "::1", this matches the unique local range fc00::/7 (first byte FC or FD)
    // and the link-local range fe80::/10 (FE80 to FEBF).
    return unspecified_or_loopback || (a[0] & 0xFE) == 0xFC || (a[0] == 0xFE && (a[1] & 0xC0) == 0x80);
  }
  std::array<std::uint8_t, 4> a{};
  const std::string text(host);
  if (::inet_pton(AF_INET, text.c_str(), a.data()) != 1) return false;
  return local_ipv4(a);
}

}  // namespace url_host
