// The strict JSON reader: accepted text re-reads from its canonical form to
// the same value; refused text gets one of the reader's own messages; the
// byte-array reader agrees with the plain one.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <re2/re2.h>

#include "common/json_policy.h"
#include "support/fuzz_check.h"

namespace {

constexpr std::array<std::string_view, 2> kByteFields = {"bytes", "data"};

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
}

// What the byte-array reader must give for a text the plain reader read as `dom`.
void check_bytes_agree(std::string_view text, const Result<Json>& dom) {
  const Result<json_policy::ParsedArgs> args = json_policy::parse_with_bytes(text, kByteFields);
  if (!dom) {
    FUZZ_CHECK(!args, "{} is refused as JSON but read with byte fields", text);
    // A byte array's element that is no byte is refused where it stands, before
    // any later syntax error.
    FUZZ_CHECK(args.error() == dom.error() || args.error().ends_with(", expected u8"),
               "{} is refused as `{}` but with byte fields as `{}`", text, dom.error(), args.error());
    return;
  }
  if (!dom->is_object()) {
    FUZZ_CHECK(!args && args.error() == json_policy::invalid_type(*dom, "a map"),
               "{} is no object yet reads with byte fields", text);
    return;
  }
  Json rest = *dom;
  std::string byte_error;
  for (const std::string_view field : kByteFields) {
    const auto member = dom->find(field);
    if (member == dom->end() || !member->is_array()) {
      FUZZ_CHECK(!args || !args->bytes.contains(field), "{}: `{}` is no array yet decoded as bytes", text,
                 field);
      continue;
    }
    rest.erase(std::string(field));
    std::vector<std::uint8_t> expected;
    for (const Json& element : *member) {
      const Result<std::uint8_t> byte = json_policy::read<std::uint8_t>(element);
      if (!byte) {
        if (byte_error.empty()) byte_error = byte.error();
        break;
      }
      expected.push_back(*byte);
    }
    if (byte_error.empty() && args) {
      const auto decoded = args->bytes.find(field);
      FUZZ_CHECK(decoded != args->bytes.end() && decoded->second == expected, "{}: `{}` decodes otherwise",
                 text, field);
    }
  }
  if (!byte_error.empty()) {
    FUZZ_CHECK(!args, "{}: a byte array with a non-byte element is accepted", text);
    return;
  }
  FUZZ_CHECK(args.has_value(), "{} reads as JSON but not with byte fields: {}", text, args.error());
  FUZZ_CHECK(json_policy::same(args->object, rest), "{}: the members beside the byte fields differ", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Result<Json> value = json_policy::parse(text);
  if (value)
    check_round_trip(text, *value);
  else
    FUZZ_CHECK(documented_refusal(value.error()), "{} is refused with `{}`", text, value.error());
  check_bytes_agree(text, value);
  return 0;
}
