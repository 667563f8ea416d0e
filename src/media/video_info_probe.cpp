// What the interface learns from ffprobe's JSON. Kept apart from the probe run
// so the reader can be fuzzed on its own.
#include <charconv>
#include <cmath>

#include "media/video_info.h"

namespace video_info {
namespace {

std::optional<double> parse_number(std::string_view text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number: "25fps" stops early and is refused, and an empty text is an
  // error from from_chars.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> positive(std::optional<double> value) {
  // from_chars also accepts "inf" and "nan", so the finite test is needed besides the sign.
  if (value && std::isfinite(*value) && *value > 0) return value;
  return std::nullopt;
}

const std::string* string_member(const Json& value, std::string_view key) {
  const Json& member = json_policy::member_or_null(value, key);
  // Points into the given Json, which must outlive the pointer.
  return member.is_string() ? &member.get_ref<const std::string&>() : nullptr;
}

// "num/den" (or a plain number) as frames per second.
std::optional<double> rate(const std::string& text) {
  // Without a slash, npos makes substr take the whole text and the denominator is 1.
  const std::size_t slash = text.find('/');
  const auto numerator = parse_number(std::string_view(text).substr(0, slash));
  const auto denominator = slash == std::string::npos
                               ? std::optional<double>(1)
                               : parse_number(std::string_view(text).substr(slash + 1));
  if (!numerator || !denominator) return std::nullopt;
  // "30000/1001" gives about 29.97. "0/0" gives NaN and "30/0" infinity, and both are refused
  // here.
  return positive(*numerator / *denominator);
}

}  // namespace

VideoTiming video_timing_from_probe(const Json& probe) {
  const Json& streams = json_policy::member_or_null(probe, "streams");
  const Json* first = streams.is_array() && !streams.empty() ? &streams.front() : nullptr;
  VideoTiming timing;
  const std::string* duration = first != nullptr ? string_member(*first, "duration") : nullptr;
  // The container's duration stands in only when the stream has no duration string.
  if (duration == nullptr) duration = string_member(json_policy::member_or_null(probe, "format"), "duration");
  if (duration != nullptr) timing.duration_seconds = positive(parse_number(*duration));
  if (first != nullptr) {
    // The first key that yields a usable rate wins, so an r_frame_rate of "0/0" moves on to
    // avg_frame_rate.
    for (const std::string_view key : {"r_frame_rate", "avg_frame_rate"}) {
      const std::string* text = string_member(*first, key);
      if (text == nullptr) continue;
      timing.fps = rate(*text);
      if (timing.fps) break;
    }
  }
  return timing;
}

}  // namespace video_info
