#include "common/timestamps.h"

#include <fmt/format.h>

namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

milliseconds since_epoch(system_clock::time_point time) {
  const auto span = std::chrono::duration_cast<milliseconds>(time.time_since_epoch());
  return span.count() < 0 ? milliseconds{0} : span;
}

}  // namespace

std::string format_timestamp(system_clock::time_point time) {
  // Year 10000 and later cannot be written in four digits: keep the
  // milliseconds, take the epoch's date and time of day. (Unreachable with a
  // nanosecond system clock, which ends in 2262, but kept for wider clocks.)
  static constexpr std::int64_t kYear10000 = 253402300800;  // seconds
  const milliseconds millis = since_epoch(time);
  std::int64_t seconds = millis.count() / 1000;
  const int fraction = static_cast<int>(millis.count() % 1000);
  if (seconds >= kYear10000) seconds = 0;

  const std::chrono::sys_days day{std::chrono::days{seconds / 86400}};
  const std::chrono::year_month_day date{day};
  const std::int64_t of_day = seconds % 86400;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), of_day / 3600,
                     of_day / 60 % 60, of_day % 60, fraction);
}

std::string current_timestamp() {
  return format_timestamp(system_clock::now());
}

MillisSinceEpoch system_time_millis(system_clock::time_point time) {
  return static_cast<MillisSinceEpoch>(since_epoch(time).count());
}
