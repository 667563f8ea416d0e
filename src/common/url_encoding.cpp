/*
 * Moves text between UTF-8 bytes, code points and percent-encoded form. Encoding works on bytes: a
 * code point is first written out by append_utf8, then in_set decides for each byte whether it
 * becomes "%XX". Decoding is also bytewise, so its result need not be valid UTF-8. file_url stands
 * apart from the encode sets and uses a short list of bytes that may stay as they are.
 */
#include "common/url_encoding.h"

#include <fmt/format.h>

#include <cctype>

namespace url_encoding {
namespace {

// Userinfo builds on Path and Path on Query, so a byte added to Query reaches those sets and
// SpecialQuery too; Fragment is separate. '%' is in none of them, so an existing "%20" passes
// through instead of becoming "%2520".
bool in_set(unsigned char byte, EncodeSet set) {
  if (byte < 0x20 || byte > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return byte == ' ' || byte == '"' || byte == '<' || byte == '>' || byte == '`';
    case EncodeSet::Query:
      return byte == ' ' || byte == '"' || byte == '#' || byte == '<' || byte == '>';
    case EncodeSet::SpecialQuery:
      return in_set(byte, EncodeSet::Query) || byte == '\'';
    case EncodeSet::Path:
      return in_set(byte, EncodeSet::Query) || byte == '?' || byte == '^' || byte == '`' || byte == '{' ||
             byte == '}';
    case EncodeSet::Userinfo:
      // The range from '[' to ']' also takes in the backslash between them.
      return in_set(byte, EncodeSet::Path) || byte == '/' || byte == ':' || byte == ';' || byte == '=' ||
             byte == '@' || (byte >= '[' && byte <= ']') || byte == '|';
  }
  return true;
}

}  // namespace

bool is_ascii_alpha(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char32_t c) {
  return c >= '0' && c <= '9';
}
bool is_ascii_hex(char32_t c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char32_t ascii_lower(char32_t c) {
  return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}
int hex_value(char32_t c) {
  if (is_ascii_digit(c)) return static_cast<int>(c - '0');
  return static_cast<int>(ascii_lower(c) - 'a') + 10;
}

std::u32string code_points(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    // The lead byte alone sets the length and the bytes after it are read without a bounds check,
    // which is why the input must be valid UTF-8.
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t c = length == 1   ? lead
                 : length == 2 ? (lead & 0x1F)
                 : length == 3 ? (lead & 0x0F)
                               : (lead & 0x07);
    // Each step makes room for six more bits: C3 A9 starts as 3 and becomes 3 * 64 + 0x29 = 0xE9.
    for (std::size_t k = 1; k < length; ++k)
      c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    out.push_back(c);
    i += length;
  }
  return out;
}

// Picks the shortest form by value; `c` is expected to be at most 0x10FFFF and is not checked.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

void percent_encode(std::string& out, char32_t c, EncodeSet set) {
  std::string bytes;
  append_utf8(bytes, c);
  for (const char ch : bytes) {
    const auto byte = static_cast<unsigned char>(ch);
    if (in_set(byte, set)) {
      out += fmt::format("%{:02X}", byte);
    } else {
      out.push_back(ch);
    }
  }
}

std::string percent_encode(const std::u32string& input, EncodeSet set) {
  std::string out;
  for (const char32_t c : input)
    percent_encode(out, c, set);
  return out;
}

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    // Both digits must lie inside the input, so "100%" and "%4" stay as they are. Output is not
    // scanned again: "%2541" gives "%41", not "A".
    if (input[i] == '%' && i + 2 < input.size() && is_ascii_hex(static_cast<unsigned char>(input[i + 1])) &&
        is_ascii_hex(static_cast<unsigned char>(input[i + 2]))) {
      out.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(input[i + 1])) * 16 +
                                      hex_value(static_cast<unsigned char>(input[i + 2]))));
      i += 2;
    } else {
      out.push_back(input[i]);
    }
  }
  return out;
}

std::string file_url(std::string_view absolute_path) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string url = "file://";
  for (const char c : absolute_path) {
    const auto byte = static_cast<unsigned char>(c);
    // '%' is not on the list, so a path holding a literal "%20" is written "%2520" and decodes
    // back to the same name.
    if (std::isalnum(byte) != 0 || std::string_view("/-._~").find(c) != std::string_view::npos) {
      url.push_back(c);
    } else {
      url.push_back('%');
      url.push_back(kHex[byte >> 4]);
      url.push_back(kHex[byte & 0xF]);
    }
  }
  return url;
}

}  // namespace url_encoding
