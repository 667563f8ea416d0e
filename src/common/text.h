#pragma once
// Text helpers on UTF-8 strings: counting and cutting by character, lossy
// decoding, and trimming by the Unicode White_Space property.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace text {

// The length of well-formed UTF-8 in UTF-16 code units: a character beyond
// the Basic Multilingual Plane counts two.
std::size_t utf16_length(std::string_view utf8);

// Number of Unicode scalar values in valid UTF-8 text.
std::size_t char_count(std::string_view utf8);

// The largest prefix length <= max_bytes that does not split a character.
std::size_t floor_char_boundary(std::string_view utf8, std::size_t max_bytes);

// The first max_chars characters (the whole text when it is shorter).
std::string_view first_chars(std::string_view utf8, std::size_t max_chars);

// Bytes read as UTF-8; each invalid sequence becomes U+FFFD.
std::string decode_lossy(std::string_view bytes);

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// True for code points with the Unicode White_Space property.
bool is_white_space(char32_t code_point);

// Text without Unicode white space at either end.
std::string_view trim(std::string_view utf8);

// ASCII letters lower-cased; every other byte unchanged.
std::string ascii_lower(std::string_view text);

// Full Unicode lower-casing without a locale's tailoring ("ΣΑΣ" -> "σας",
// "İ" -> "i̇"). Invalid UTF-8 is decoded lossily first.
std::string lower(std::string_view utf8);

}  // namespace text

// A free text capped at 3000 characters; an empty text gives none. Text within
// the bound is returned as it came, without a copy.
std::optional<std::string> bound_chars(std::string text);
