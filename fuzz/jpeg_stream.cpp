// Where a JPEG stream ends: the end found lies within the bytes, just after an
// end marker, and every prefix reads the same way as far as it goes: the
// stream cut at its end ends there, and cut anywhere before it has no end.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/jpeg_stream.h"
#include "support/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto end = jpeg_stream::end_of(input);
  if (!end) return 0;
  FUZZ_CHECK(*end >= 4 && *end <= size, "an end at {} of {} bytes", *end, size);
  FUZZ_CHECK(input.starts_with("\xFF\xD8") && input.substr(*end - 2, 2) == "\xFF\xD9",
             "the stream does not start with its start marker or end with its end marker");
  FUZZ_CHECK(jpeg_stream::end_of(input.substr(0, *end)) == end, "the stream cut at its end has another end");
  // One cut before the end, chosen by the input, is enough for the fuzzer to find a wrong one.
  const std::size_t cut = data[size - 1] % *end;
  FUZZ_CHECK(!jpeg_stream::end_of(input.substr(0, cut)), "the stream cut at {} has an end", cut);
  return 0;
}
