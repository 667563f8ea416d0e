// The strict JSON reader: accepted text re-reads from its canonical form to
// the same value, whose length canonical_size counts; refused text gets one of the reader's own messages. The
// byte-array reader has its own target (json_byte_arrays).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <re2/re2.h>

#include "common/json_policy.h"
#include "support/fuzz_check.h"

namespace {

// "<reason> at line L column C", "duplicate field `k`", or the reason alone
// for a refusal without a position.
bool documented_refusal(const std::string& message) {
  static const RE2 positioned(
      "(number out of range|trailing characters|key must be a string|expected `:`|expected `,` or `\\}`|"
      "expected `,` or `\\]`|expected value|trailing comma|EOF while parsing (a list|an object|a value|a "
      "string)|"
      "expected ident|control character \\(\\\\u0000-\\\\u001F\\) found while parsing a string|"
      "lone leading surrogate in hex escape|invalid unicode code point|invalid escape|invalid number|"
      "recursion limit exceeded) at line [1-9][0-9]* column [0-9]+");
  static const RE2 duplicate("(?s)duplicate field `.*`");
  return RE2::FullMatch(message, positioned) || RE2::FullMatch(message, duplicate);
}

void check_round_trip(std::string_view text, const Json& value) {
  const std::string canonical = json_policy::canonical(value);
  const Result<Json> again = json_policy::parse(canonical);
  FUZZ_CHECK(again.has_value(), "canonical text {} of {} is refused: {}", canonical, text, again.error());
  FUZZ_CHECK(json_policy::same(value, *again), "{} re-reads as another value from {}", text, canonical);
  FUZZ_CHECK(json_policy::canonical(*again) == canonical, "canonical text {} is not stable", canonical);
  FUZZ_CHECK(json_policy::canonical_size(value) == canonical.size(), "{} is counted as {} bytes", canonical,
             json_policy::canonical_size(value));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Result<Json> value = json_policy::parse(text);
  if (value)
    check_round_trip(text, *value);
  else
    FUZZ_CHECK(documented_refusal(value.error()), "{} is refused with `{}`", text, value.error());
  return 0;
}
