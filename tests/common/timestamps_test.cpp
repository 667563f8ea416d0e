#include "common/timestamps.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

using namespace std::chrono;

system_clock::time_point at(sys_days day, milliseconds offset) {
  return system_clock::time_point(duration_cast<system_clock::duration>(day.time_since_epoch() + offset));
}

TEST(Timestamps, FormatsUtcWithMilliseconds) {
  const sys_days march4 = year{2025} / March / 4;
  EXPECT_EQ(format_timestamp(at(march4, hours{5} + minutes{6} + seconds{7} + milliseconds{89})),
            "2025-03-04T05:06:07.089Z");
  EXPECT_EQ(format_timestamp(at(march4, hours{23} + minutes{59} + seconds{59})), "2025-03-04T23:59:59.000Z");
  EXPECT_EQ(format_timestamp(at(sys_days{year{1969} / December / 31}, hours{12})),
            "1970-01-01T00:00:00.000Z");
  EXPECT_TRUE(std::regex_match(current_timestamp(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
}

TEST(Timestamps, MillisecondsSinceEpochTruncate) {
  const auto epoch = system_clock::time_point{};
  EXPECT_EQ(system_time_millis(epoch + duration_cast<system_clock::duration>(microseconds{1'999'900})),
            1999u);
  EXPECT_EQ(system_time_millis(epoch - seconds{5}), 0u);
}

}  // namespace
