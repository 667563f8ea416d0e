/*
 * Two levels of care run through these helpers. Validation, lossy decoding and trimming step
 * through the text by sequence_length, which accepts a sequence only when it is strictly well
 * formed, while counting and cutting look just at the top bits of single bytes and so count
 * correctly only on valid input. lower repairs its input with decode_lossy before handing it to
 * ICU, and bound_chars applies first_chars to a whole string. The functions that return a
 * string_view point into the caller's buffer, which must outlive the result.
 */
#include "common/text.h"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>

#include <memory>

namespace text {
namespace {

// Length of the well-formed UTF-8 sequence at `pos`, or 0 when it is not one.
std::size_t sequence_length(std::string_view s, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(pos);
  const std::size_t left = s.size() - pos;
  const auto cont = [&](std::size_t i) { return (byte(pos + i) & 0xC0) == 0x80; };
  if (lead < 0x80) return 1;
  // Leads 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
  // Testing `left` first keeps cont from reading past the end of the view.
  if (lead >= 0xC2 && lead <= 0xDF) return left >= 2 && cont(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (left < 3 || !cont(1) || !cont(2)) return 0;
    const unsigned char second = byte(pos + 1);
    if (lead == 0xE0 && second < 0xA0) return 0;   // overlong
    if (lead == 0xED && second >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    const unsigned char second = byte(pos + 1);
    if (lead == 0xF0 && second < 0x90) return 0;   // overlong
    if (lead == 0xF4 && second >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

// Bytes to replace by one U+FFFD at an ill-formed position: the lead byte and
// the continuation bytes that still fit a sequence it could start.
std::size_t maximal_subpart(std::string_view s, std::size_t pos) {
  const unsigned char lead = static_cast<unsigned char>(s[pos]);
  std::size_t need = 0;
  // The range allowed for the next byte, narrowed below for leads whose second byte is restricted.
  // E2 82 41 takes two bytes, since 82 fits and 41 does not. ED A0 80 takes one, since A0 is above
  // 9F; the two bytes after it are then replaced singly, giving three U+FFFD.
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF)
    need = 1;
  else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  }
  std::size_t taken = 1;
  for (std::size_t i = 0; i < need && pos + taken < s.size(); ++i) {
    const unsigned char next = static_cast<unsigned char>(s[pos + taken]);
    if (next < low || next > high) break;
    ++taken;
    // Only the first continuation byte has a narrowed range; later ones may be anything from 80 to
    // BF.
    low = 0x80;
    high = 0xBF;
  }
  return taken;
}

bool is_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// `len` must be a non-zero result of sequence_length for the same position, as nothing is checked
// again here. E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC.
char32_t decode_at(std::string_view s, std::size_t pos, std::size_t len) {
  const auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[pos + i])); };
  switch (len) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

}  // namespace

std::size_t utf16_length(std::string_view utf8) {
  std::size_t units = 0;
  for (const char c : utf8) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) != 0x80) ++units;  // one per lead byte
    if (byte >= 0xF0) ++units;           // and a second for a surrogate pair
  }
  return units;
}

std::size_t char_count(std::string_view utf8) {
  std::size_t count = 0;
  for (char c : utf8)
    count += is_continuation(c) ? 0 : 1;
  return count;
}

std::size_t floor_char_boundary(std::string_view utf8, std::size_t max_bytes) {
  if (max_bytes >= utf8.size()) return utf8.size();
  std::size_t end = max_bytes;
  // utf8[end] is the first byte that would be cut off, so a continuation byte there means the cut
  // lies inside a character. For "aé" (61 C3 A9) and a limit of 2, A9 moves the end back to 1. The
  // early return above keeps this index in range.
  while (end > 0 && is_continuation(utf8[end]))
    --end;
  return end;
}

std::string_view first_chars(std::string_view utf8, std::size_t max_chars) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    if (is_continuation(utf8[i])) continue;
    // The limit is tested on the lead byte of the next character, not when the last wanted one is
    // counted, so the continuation bytes of the last kept character stay in the prefix.
    if (seen == max_chars) return utf8.substr(0, i);
    ++seen;
  }
  return utf8;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    const std::size_t len = sequence_length(bytes, pos);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

std::string decode_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const std::size_t len = sequence_length(bytes, pos);
    if (len > 0) {
      out.append(bytes.substr(pos, len));
      pos += len;
      continue;
    }
    out.append(kReplacement);
    // This is at least 1 even for a stray continuation byte, so the loop always advances.
    pos += maximal_subpart(bytes, pos);
  }
  return out;
}

bool is_white_space(char32_t code_point) {
  return u_hasBinaryProperty(static_cast<UChar32>(code_point), UCHAR_WHITE_SPACE) != 0;
}

std::string_view trim(std::string_view utf8) {
  std::size_t begin = 0;
  while (begin < utf8.size()) {
    const std::size_t len = sequence_length(utf8, begin);
    if (len == 0 || !is_white_space(decode_at(utf8, begin, len))) break;
    begin += len;
  }
  std::size_t end = utf8.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && is_continuation(utf8[start]))
      --start;
    const std::size_t len = sequence_length(utf8, start);
    // The sequence must end exactly at `end`. With a space followed by a stray 0x80, the walk back
    // stops at the space, but its length 1 differs from the span of 2, so trimming stops there.
    // Ill-formed bytes thus count as text, not as white space.
    if (len != end - start || !is_white_space(decode_at(utf8, start, len))) break;
    end = start;
  }
  return utf8.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string lower(std::string_view utf8) {
  // Recurses once at most, because decode_lossy returns valid UTF-8.
  if (!is_valid_utf8(utf8)) return lower(decode_lossy(utf8));
  UErrorCode status = U_ZERO_ERROR;
  const std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status),
                                                                 ucasemap_close);
  if (U_FAILURE(status)) return ascii_lower(utf8);
  // Lower-casing grows a text by at most half again ("Ⱥ" takes 2 bytes and gives 3).
  std::string out(utf8.size() + utf8.size() / 2 + 1, '\0');
  const auto to_lower = [&] {
    // ICU calls do nothing when the status passed in is already a failure, so the second attempt
    // needs a fresh one.
    status = U_ZERO_ERROR;
    return ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), utf8.data(),
                                static_cast<int32_t>(utf8.size()), &status);
  };
  int32_t length = to_lower();
  // On overflow ICU still returns the full length needed, which makes one retry enough.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(static_cast<std::size_t>(length));
    length = to_lower();
  }
  if (U_FAILURE(status)) return ascii_lower(utf8);
  out.resize(static_cast<std::size_t>(length));
  return out;
}

}  // namespace text

std::optional<std::string> bound_chars(std::string text) {
  static constexpr std::size_t kMaxChars = 3000;
  if (text.empty()) return std::nullopt;
  // The limit counts characters but `keep` counts bytes: 3001 times "é" is 6002 bytes and keeps
  // 6000.
  const std::size_t keep = text::first_chars(text, kMaxChars).size();
  if (keep == text.size()) return text;
  return text.substr(0, keep);
}
