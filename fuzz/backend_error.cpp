// An unsuccessful Corvi-Server response: whatever the body holds, the error
// text is compact JSON carrying the marker, the status, a code of the allowed
// form and the retryable flag of the status.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "backend/backend_error.h"
#include "common/json_policy.h"
#include "support/fuzz_check.h"

namespace {

// The emptiness test is needed because all_of is true for an empty string. The ranges are spelled
// out so that the result doesn't depend on the locale, as isalnum would.
bool valid_code(const std::string& code) {
  return !code.empty() && code.size() <= 80 && std::ranges::all_of(code, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

}  // namespace

// Two bytes of status, then the body.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Exactly two bytes are enough: they give a status with an empty body.
  if (size < 2) return 0;
  // The high byte comes first, so 0x01 0xF4 gives 500. Any value from 0 to 65535 can occur, not
  // only real HTTP statuses.
  const auto status = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
  const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::string error = backend_error::backend_http_error(status, body);

  const Result<Json> read = json_policy::parse(error);
  FUZZ_CHECK(read && read->is_object(), "the error for {:?} is no JSON object: {}", body, error);
  // Parsing alone would accept extra whitespace, so the text is also compared with its canonical
  // form.
  FUZZ_CHECK(json_policy::canonical(*read) == error, "the error {} is not compact canonical JSON", error);
  const Json& value = *read;
  FUZZ_CHECK(value.value("marker", "") == backend_error::kMarker, "{} lacks the marker", error);
  FUZZ_CHECK(value.at("status") == status, "{} names another status than {}", error, status);
  const Json& code = value.at("code");
  FUZZ_CHECK(code.is_string() && valid_code(code.get<std::string>()), "{} has an invalid code", error);
  // Rebuilding the whole sentence from status and code shows that no other body text gets into it:
  // 503 with code busy must read "Corvi-Server backend returned 503 (busy)."
  FUZZ_CHECK(value.at("message") ==
                 fmt::format("Corvi-Server backend returned {} ({}).", status, code.get<std::string>()),
             "{} has another message", error);
  // The list is exact, not a range: 500 must be retryable and 501 must not.
  constexpr std::array<int, 7> kRetryable{408, 425, 429, 500, 502, 503, 504};
  const bool retryable = std::ranges::find(kRetryable, status) != kRetryable.end();
  FUZZ_CHECK(value.at("retryable") == retryable, "{} is wrongly retryable", error);
  // The five are marker, status, code, message and retryable. Details is optional and raises the
  // count to six, so the size comparison at the end catches any member not looked at here.
  std::size_t expected_keys = 5;
  if (const auto details = value.find("details"); details != value.end()) {
    ++expected_keys;
    // Details must be left out when there is nothing to pass on; an empty object fails.
    FUZZ_CHECK(details->is_object() && !details->empty(), "{} has empty details", error);
    for (const auto& [key, number] : details->items())
      FUZZ_CHECK((key == "balance" || key == "minimumRequired") && number.is_number(),
                 "{} passes on detail {}", error, key);
  }
  FUZZ_CHECK(value.size() == expected_keys, "{} carries other members", error);
  return 0;
}
