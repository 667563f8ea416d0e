// The sidecar's events on their way to the page, with answer pieces joined
// and progress reports folded: whatever the events and their timing, every
// other event goes on in its order, the pieces of a message keep their text
// in order, each call's and subagent's latest report between two other
// events goes on before the second, and no more goes on than came in.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_policy.h"
#include "harness/delta_coalescer.h"
#include "harness/harness_sidecar.h"
#include "support/fuzz_check.h"

namespace {

using delta_coalescer::DeltaCoalescer;
using delta_coalescer::Instant;
using json_policy::member_or_null;

// An answer piece's text, or none for any other event.
const std::string* piece(const Json& event) {
  if (!json_policy::text_equals(member_or_null(event, "type"), "assistant.delta")) return nullptr;
  return json_policy::text(member_or_null(member_or_null(event, "payload"), "delta"));
}

// The events as the page would show them: every other event whole; between
// two of them, the pieces that follow one another in one message as one text
// and each call's latest report.
std::vector<std::string> shown(const std::vector<Json>& events) {
  std::vector<std::string> out;
  std::string last_key;
  std::map<std::string, std::string> reports;
  const auto end_of_run = [&] {
    for (const auto& [key, latest] : reports)
      out.push_back("report " + latest);
    reports.clear();
    last_key.clear();
  };
  for (const Json& event : events) {
    if (const auto key = delta_coalescer::report_of(event)) {
      reports[*key] = json_policy::canonical(event);
      continue;
    }
    const std::string* text = piece(event);
    if (text == nullptr) {
      end_of_run();
      out.push_back("event " + json_policy::canonical(event));
      continue;
    }
    Json rest = event;
    rest.erase("sequence");
    rest["payload"].erase("delta");
    std::string key = "piece " + json_policy::canonical(rest);
    if (key == last_key) {
      out.back() += *text;
    } else {
      out.push_back(key + " " + *text);
      last_key = std::move(key);
    }
  }
  end_of_run();
  return out;
}

}  // namespace

// Sidecar lines, each after a pause of its first byte in milliseconds; what
// is held is let go whenever its time has come before the next line.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  DeltaCoalescer coalescer({.interval = std::chrono::milliseconds(50), .max_bytes = 64, .max_reports = 4});
  Instant now{};
  std::vector<Json> in;
  std::vector<Json> out;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    now += std::chrono::milliseconds(static_cast<unsigned char>(rest.front()));
    rest.remove_prefix(1);
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
    rest.remove_prefix(line.size());
    if (const auto due = coalescer.deadline(); due && *due <= now)
      std::ranges::move(coalescer.release(*due), std::back_inserter(out));
    std::optional<Json> event = harness_sidecar::read_event_line(line);
    if (!event) continue;
    in.push_back(*event);
    for (Json& ready : coalescer.take(std::move(*event), now))
      out.push_back(std::move(ready));
  }
  std::ranges::move(coalescer.release(now), std::back_inserter(out));
  FUZZ_CHECK(out.size() <= in.size(), "{} events went on for {}", out.size(), in.size());
  FUZZ_CHECK(shown(out) == shown(in), "the page would show other events than came in");
  return 0;
}
