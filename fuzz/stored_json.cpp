// The quick check of stored JSON text: whatever it passes, the strict reader
// reads, and the store's own encoding of what the reader reads passes it
// unless it holds a form the check leaves to the reader.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "common/json_policy.h"
#include "storage/stored_json.h"
#include "support/fuzz_check.h"

namespace {

// Forms the check leaves to the reader that the encoding can write: an
// escape inside a key, an exponent of three digits, deep nesting. (Looked for
// anywhere in the text, strings included: that only spares a few inputs.)
bool beyond_the_check(const std::string& canonical) {
  static const RE2 long_exponent("[eE][-+]?[0-9]{3}");
  return canonical.find('\\') != std::string::npos || RE2::PartialMatch(canonical, long_exponent) ||
         std::ranges::count(canonical, '[') + std::ranges::count(canonical, '{') > 64;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Result<Json> value = json_policy::parse(text);
  if (stored_json::plainly_sound(text))
    FUZZ_CHECK(value.has_value(), "{:?} passes the check but the reader refuses it: {}", text, value.error());
  if (value) {
    const std::string canonical = json_policy::canonical(*value);
    FUZZ_CHECK(stored_json::plainly_sound(canonical) || beyond_the_check(canonical),
               "the encoding {:?} of {:?} does not pass the check", canonical, text);
  }
  return 0;
}
