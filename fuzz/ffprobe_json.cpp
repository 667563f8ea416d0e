// The reader of ffprobe's JSON: whatever the probe prints, a duration or frame
// rate it gives is positive and finite.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json_policy.h"
#include "media/video_info.h"
#include "support/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = json_policy::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  const video_info::VideoTiming timing = video_info::video_timing_from_probe(*parsed);
  for (const auto& value : {timing.duration_seconds, timing.fps}) {
    FUZZ_CHECK(!value || (std::isfinite(*value) && *value > 0), "{}", *value);
  }
  return 0;
}
