// The sidecar's events on their way to the page, with answer pieces joined:
// whatever the events and their timing, every event goes on, nothing is
// reordered, the pieces of a message keep their text in order, and no more
// goes on than came in.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_policy.h"
#include "harness/delta_coalescer.h"
#include "harness/harness_sidecar.h"
#include "support/fuzz_check.h"

namespace {

using delta_coalescer::DeltaCoalescer;
using delta_coalescer::Instant;

// An answer piece's text, or none for any other event.
const std::string* piece(const Json& event) {
  if (!json_policy::text_equals(json_policy::member_or_null(event, "type"), "assistant.delta"))
    return nullptr;
  return json_policy::text(
      json_policy::member_or_null(json_policy::member_or_null(event, "payload"), "delta"));
}

// The events as the page would show them: every other event whole, and the
// pieces that follow one another in one message as one text.
std::vector<std::string> shown(const std::vector<Json>& events) {
  std::vector<std::string> out;
  std::string last_key;
  for (const Json& event : events) {
    const std::string* text = piece(event);
    if (text == nullptr) {
      out.push_back("event " + json_policy::canonical(event));
      last_key.clear();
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
  return out;
}

}  // namespace

// Sidecar lines, each after a pause of its first byte in milliseconds; the
// held piece is let go whenever its time has come before the next line.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  DeltaCoalescer coalescer({.interval = std::chrono::milliseconds(50), .max_bytes = 64});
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
    if (const auto due = coalescer.deadline(); due && *due <= now) out.push_back(*coalescer.release(*due));
    std::optional<Json> event = harness_sidecar::read_event_line(line);
    if (!event) continue;
    in.push_back(*event);
    for (Json& ready : coalescer.take(std::move(*event), now))
      out.push_back(std::move(ready));
  }
  if (auto held = coalescer.release(now)) out.push_back(std::move(*held));
  FUZZ_CHECK(out.size() <= in.size(), "{} events went on for {}", out.size(), in.size());
  FUZZ_CHECK(shown(out) == shown(in), "the page would show other events than came in");
  return 0;
}
