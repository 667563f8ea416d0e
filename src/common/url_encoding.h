#pragma once
// The text primitives the URL parser and its host parser share: ASCII classes
// over code points, UTF-8 in and out, and the percent-encode sets of the WHATWG
// URL Standard.

#include <string>
#include <string_view>

namespace url_encoding {

// Past the last code point: the parsers' end of input.
inline constexpr char32_t kEof = 0xFFFFFFFF;

bool is_ascii_alpha(char32_t c);
bool is_ascii_digit(char32_t c);
bool is_ascii_hex(char32_t c);
char32_t ascii_lower(char32_t c);
// The value of a hex digit; `c` must be one.
int hex_value(char32_t c);

// Valid UTF-8 text as code points.
std::u32string code_points(std::string_view utf8);
void append_utf8(std::string& out, char32_t c);

// The percent-encode sets; each also holds every byte outside printable ASCII.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// Appends `c` as UTF-8, with its bytes in `set` percent-encoded.
void percent_encode(std::string& out, char32_t c, EncodeSet set);
std::string percent_encode(const std::u32string& input, EncodeSet set);
// Every "%XX" with two hex digits as its byte; anything else as it is.
std::string percent_decode(std::string_view input);

// A file:// URL of an absolute path's bytes, for the opener: every byte but
// ASCII letters, digits and "/-._~" percent-encoded.
std::string file_url(std::string_view absolute_path);

}  // namespace url_encoding
