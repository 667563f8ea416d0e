#include "common/jpeg_stream.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// Bytes from pairs of hex digits; spaces are for the reader.
std::string hex(std::string_view digits) {
  std::string bytes;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (digits[i] == ' ') continue;
    bytes.push_back(static_cast<char>(std::stoi(std::string(digits.substr(i, 2)), nullptr, 16)));
    ++i;
  }
  return bytes;
}

// A stream with an application segment that holds an end marker's bytes, a
// scan whose data holds a stuffed zero and a restart, a second scan, and the
// end marker after fill bytes.
const std::string kWhole =
    hex("FFD8 FFE0 0006 FFD9 0102 FFDB 0004 0000 FFDA 0004 0000 12FF 0034 FFD0 56"
        "FFDA 0004 0000 78 FFFF FFD9");

TEST(JpegStream, EndsAtItsEndMarkerAndNoPrefixHasAnEnd) {
  EXPECT_EQ(jpeg_stream::end_of(kWhole), kWhole.size());
  EXPECT_EQ(jpeg_stream::end_of(kWhole + "trailing bytes"), kWhole.size());
  for (std::size_t cut = 0; cut < kWhole.size(); ++cut)
    EXPECT_EQ(jpeg_stream::end_of(kWhole.substr(0, cut)), std::nullopt) << "cut at " << cut;
}

TEST(JpegStream, OtherShapes) {
  const struct {
    const char* name;
    std::string bytes;
    std::optional<std::size_t> end;
  } cases[] = {
      {"only the start and end markers", hex("FFD8 FFD9"), 4},
      {"stray bytes between segments", hex("FFD8 0102 FFFE 0003 41 99 FFD9"), 12},
      {"not a JPEG", hex("89504E47 FFD9"), std::nullopt},
      {"a segment longer than the file", hex("FFD8 FFE1 0100 00 FFD9"), std::nullopt},
      {"a segment length below its own two bytes", hex("FFD8 FFE1 0001 FFD9"), std::nullopt},
      {"scan data that never meets a marker", hex("FFD8 FFDA 0002 1234 FF00 FFD3"), std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(jpeg_stream::end_of(c.bytes), c.end) << c.name;
}

}  // namespace
