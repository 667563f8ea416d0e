// The frame document reader over any JSON text: it answers a reader error or a
// frame whose layers are exactly the ones given, and reading is stable.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core_tools/storyboard_frame.h"
#include "support/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto value = json_policy::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  const auto frame = storyboard_frame::read_frame(*value);
  const auto again = storyboard_frame::read_frame(*value);
  FUZZ_CHECK(frame.has_value() == again.has_value(), "reading is not stable");
  if (!frame) {
    FUZZ_CHECK(!frame.error().empty(), "an empty reader error");
    return 0;
  }
  const Json& layers = value->is_array() ? (*value)[4] : (*value)["layers"];
  FUZZ_CHECK(layers.is_array() && layers.size() == frame->layers.size(), "layers were lost or added");
  return 0;
}
