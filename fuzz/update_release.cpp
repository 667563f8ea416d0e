// The release service's answer: an update is offered only for a newer version
// and carries the fields exactly as sent; its date, when given, is a real
// moment; the date reader takes nothing but RFC 3339 date-times.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>

#include "common/json_policy.h"
#include "framework/context.h"
#include "framework/updater.h"
#include "support/fuzz_check.h"

namespace {

// A pre-release as the running version lets an offer with the same three numbers count as an
// update: 1.4.2 or 1.4.2-beta.4 differs from it only in the pre-release part, the second case of
// the version check below.
constexpr std::string_view kRunning = "1.4.2-beta.3";

// A missing member and one that is not a string both come back as nullopt, so callers compare
// optionals and need no separate test for absence.
std::optional<std::string> text_member(const Json& release, const char* key) {
  const Json& value = json_policy::member_or_null(release, key);
  return value.is_string() ? std::optional(value.get<std::string>()) : std::nullopt;
}

// "YYYY-MM-DDTHH:MM:SS", digits where digits stand.
bool digits_in_place(std::string_view text) {
  // The date and time take 19 characters, and at least one more must follow for the offset, as in
  // "2024-05-01T10:20:30Z" with exactly 20.
  if (text.size() < 20) return false;
  // The skipped positions 4, 7, 10, 13 and 16 hold the separators, which this check leaves alone.
  for (const std::size_t at : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
    if (text[at] < '0' || text[at] > '9') return false;
  return true;
}

void check_date(std::string_view text, const framework::ReleaseDate& date) {
  FUZZ_CHECK(digits_in_place(text), "{:?} reads as a date", text);
  // Second 60 is allowed because RFC 3339 admits leap seconds. The offset must stay strictly under
  // one day, 86400 seconds, either way.
  FUZZ_CHECK(date.month >= 1 && date.month <= 12 && date.day >= 1 && date.day <= 31 && date.hour >= 0 &&
                 date.hour <= 23 && date.minute >= 0 && date.minute <= 59 && date.second >= 0 &&
                 date.second <= 60 && date.offset_seconds > -86'400 && date.offset_seconds < 86'400,
             "{:?} reads as an impossible date", text);
  // A date without a fraction passes both halves: an empty string has no character outside the
  // digits, and searching for it succeeds at position 0.
  FUZZ_CHECK(date.fraction.find_first_not_of("0123456789") == std::string::npos &&
                 text.find(date.fraction) != std::string_view::npos,
             "{:?} reads with the fraction {:?}", text, date.fraction);
  // Zero padding makes the numbers comparable with the text: year 987, month 3, day 5 gives
  // "0987-03-05", which must equal the first ten characters.
  const std::string shown = fmt::format("{:04}-{:02}-{:02}", date.year, date.month, date.day);
  FUZZ_CHECK(text.substr(0, 10) == shown, "{:?} reads as {}", text, shown);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  // The raw input is also tried as a bare date, so the date reader is exercised without the fuzzer
  // first having to build a valid release object around it.
  if (const auto date = framework::parse_release_date(body)) check_date(body, *date);

  const Result<std::optional<framework::Update>> read = framework::read_release(body, std::string(kRunning));
  // A refused body and a body that offers no update are both acceptable outcomes; only an actual
  // offer is checked further.
  if (!read || !*read) return 0;
  const framework::Update& update = **read;
  const Json release = *json_policy::parse(body);
  const auto offered = framework::parse_semantic_version(update.version);
  const auto running = framework::parse_semantic_version(kRunning);
  // std::tie compares left to right, so 1.5.0 beats 1.4.2 on the minor number alone. The tuple
  // holds references into its argument, which is fine here because both versions are locals that
  // outlive the comparison.
  const auto numbers = [](const framework::SemanticVersion& v) {
    return std::tie(v.major, v.minor, v.patch);
  };
  FUZZ_CHECK(
      offered && (numbers(*offered) > numbers(*running) ||
                  (numbers(*offered) == numbers(*running) && offered->pre_release != running->pre_release)),
      "{} is offered over {}", update.version, kRunning);
  FUZZ_CHECK(update.current_version == kRunning && text_member(release, "version") == update.version &&
                 text_member(release, "url") == update.download_url &&
                 text_member(release, "signature") == update.signature &&
                 text_member(release, "notes") == update.notes,
             "{:?} is read with other fields", body);
  FUZZ_CHECK(!update.download_url.empty() && !update.signature.empty(), "{:?} is offered without a package",
             body);
  const std::optional<std::string> date_text = text_member(release, "pub_date");
  // A pub_date string must never be dropped silently: an offer either carries the date or does not
  // exist. This also has to hold before the next line dereferences update.pub_date.
  FUZZ_CHECK(update.pub_date.has_value() == date_text.has_value(), "{:?} loses its date", body);
  if (date_text) check_date(*date_text, *update.pub_date);
  return 0;
}
