#include "common/text.h"

#include <gtest/gtest.h>

namespace {

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i)
    out += piece;
  return out;
}

TEST(BoundChars, CountsCharactersNotBytes) {
  EXPECT_EQ(bound_chars(""), std::nullopt);
  EXPECT_EQ(bound_chars("   "), "   ");  // nothing is trimmed
  EXPECT_EQ(bound_chars(repeat("a", 3000)), repeat("a", 3000));
  EXPECT_EQ(bound_chars(repeat("a", 3001)), repeat("a", 3000));
  EXPECT_EQ(bound_chars(repeat("\xE4\xB8\xAD", 3000)), repeat("\xE4\xB8\xAD", 3000));  // 9000 bytes
  EXPECT_EQ(bound_chars(repeat("\xF0\x9F\x98\x80", 3001)), repeat("\xF0\x9F\x98\x80", 3000));
}

TEST(Text, CutsOnCharacterBoundaries) {
  const std::string mixed = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80";  // 1 + 2 + 3 + 4 bytes
  EXPECT_EQ(text::char_count(mixed), 4u);
  EXPECT_EQ(text::utf16_length(mixed), 5u);  // the emoji is a surrogate pair
  const std::size_t expected[] = {0, 1, 1, 3, 3, 3, 6, 6, 6, 6, 10, 10};
  for (std::size_t limit = 0; limit < std::size(expected); ++limit) {
    EXPECT_EQ(text::floor_char_boundary(mixed, limit), expected[limit]) << "limit " << limit;
  }
  EXPECT_EQ(text::first_chars(mixed, 2), "a\xC3\xA9");
  EXPECT_EQ(text::first_chars(mixed, 9), mixed);
}

TEST(Text, DecodesLossily) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE4\xB8", "\xEF\xBF\xBD"},                              // truncated sequence: one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: each byte
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::decode_lossy(c.in), c.out);
    EXPECT_TRUE(text::is_valid_utf8(text::decode_lossy(c.in)));
  }
  EXPECT_FALSE(text::is_valid_utf8("\xC3"));
}

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(text::trim(" \t\n\u00A0\u3000 run-1 \u2003\r\n"), "run-1");
  EXPECT_EQ(text::trim("\u200Bx\u200B"), "\u200Bx\u200B");  // zero-width space is not White_Space
  EXPECT_EQ(text::trim(" \u0085 "), "");
  EXPECT_EQ(text::trim("a b"), "a b");
  EXPECT_EQ(text::ascii_lower("JPG \xC3\x89"), "jpg \xC3\x89");
}

}  // namespace
