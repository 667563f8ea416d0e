// The sidecar's stdout lines: each is read as an event exactly when it is a
// JSON envelope with a safe session id, a type and an object payload; the
// session host then numbers what it accepts and keeps its replay redacted,
// within its bounds and with its byte counts true.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json_policy.h"
#include "common/safe_id.h"
#include "harness/harness_host.h"
#include "harness/harness_sidecar.h"
#include "support/fuzz_check.h"

namespace {

using harness_host::HarnessHost;
using harness_host::Session;

// Restates the rule for an acceptable line apart from the reader, so that the two can be compared.
// Members are looked up before `is_object()` is tested, so `member_or_null` must take any JSON
// value. The `is_string()` tests must stay ahead of `get<std::string>()`, which throws on other
// types.
bool envelope(const Json& event) {
  const Json& id = json_policy::member_or_null(event, "sessionId");
  const Json& type = json_policy::member_or_null(event, "type");
  return event.is_object() && id.is_string() && safe_id::valid(id.get<std::string>()) && type.is_string() &&
         !type.get<std::string>().empty() && json_policy::member_or_null(event, "payload").is_object();
}

// No secret and no inline image is kept for the replay.
void check_redacted(const Json& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    // The prefix is 11 characters long, so even a bare "data:image/" with nothing after it breaks
    // the check.
    FUZZ_CHECK(!(text.size() > 10 && text.starts_with("data:image/")), "an inline image is kept");
  } else if (value.is_array()) {
    for (const Json& element : value)
      check_redacted(element);
  } else if (value.is_object()) {
    for (const auto& [name, member] : value.items()) {
      // Names match exactly, at any depth. The member must equal the marker whatever its type, so
      // a null or an object under such a name fails too and is not searched further.
      if (name == "authorizationToken" || name == "authorization" || name == "sessionToken" ||
          name == "refreshToken")
        FUZZ_CHECK(member == "[redacted]", "`{}` is kept unredacted", name);
      else
        check_redacted(member);
    }
  }
}

void check_replay(const Session& s) {
  std::size_t bytes = 0;
  for (const auto& entry : s.replay) {
    // The stored size is measured against the canonical text, so a record altered after it was
    // counted shows up here.
    FUZZ_CHECK(entry.size == json_policy::canonical(*entry.record).size(), "a replay record's size is off");
    check_redacted(*entry.record);
    bytes += entry.size;
  }
  FUZZ_CHECK(bytes == s.replay_bytes && s.replay.size() <= harness_host::kMaxReplayRecords &&
                 bytes <= harness_host::kMaxReplayBytes,
             "the replay holds {} records of {} bytes, counted {}", s.replay.size(), bytes, s.replay_bytes);
  std::size_t keyed_bytes = 0;
  for (const auto& [key, entry] : s.keyed) {
    const Json kept = entry.value();
    FUZZ_CHECK(entry.size == json_policy::canonical(kept).size(), "the kept {} is counted {} bytes", key,
               entry.size);
    // Each key must be found again through its sequence. Together with the equal map sizes
    // required below, this makes the two maps one-to-one: a stale sequence left behind by a
    // replaced key would make the second map larger.
    FUZZ_CHECK(s.keyed_by_sequence.contains(entry.sequence) && s.keyed_by_sequence.at(entry.sequence) == key,
               "the kept {} is not listed by its sequence", key);
    check_redacted(kept);
    keyed_bytes += entry.size;
  }
  FUZZ_CHECK(keyed_bytes == s.keyed_bytes && s.keyed.size() == s.keyed_by_sequence.size() &&
                 s.keyed.size() <= harness_host::kMaxReplayRecords &&
                 keyed_bytes <= harness_host::kMaxReplayBytes,
             "the keyed replay holds {} records of {} bytes, counted {}", s.keyed.size(), keyed_bytes,
             s.keyed_bytes);
  FUZZ_CHECK(s.seen_controls.size() <= harness_host::kMaxSeenControls &&
                 s.seen_controls.size() == s.seen_control_set.size(),
             "{} controls remembered", s.seen_controls.size());
}

}  // namespace

// Lines of the sidecar's stdout, to two sessions: "s1" running its tools on the
// host, "s2" in the interface. An event without a generation gets its session's.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A fixed start, moved on by one second per line, keeps time the same whenever an input is run
  // again. The host's clock reads this variable by reference, so it must be declared before the
  // host and outlive it.
  std::uint64_t clock = 1'700'000'000'000;
  HarnessHost host(HarnessHost::Config{.clock = [&clock] { return clock; }});
  const auto write = [](const Json&) { return true; };
  for (const char* id : {"s1", "s2"}) {
    const Json config = {{"sessionId", id},
                         {"toolExecution", id == std::string_view("s1") ? "host" : "webview"}};
    FUZZ_CHECK(host.send({{"type", "session.start"}, {"config", config}}, write).value_or(false),
               "session {} does not start", id);
  }

  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    // The line keeps its newline, and the last one may have none: "a\nb" gives "a\n", then "b".
    // Even an empty line takes one byte, so the loop always ends.
    const std::string_view line = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
    rest.remove_prefix(line.size());
    clock += 1'000;

    std::optional<Json> event = harness_sidecar::read_event_line(line);
    const Result<Json> parsed = json_policy::parse(line);
    // Compared in both directions: a good envelope that is refused fails just like a bad one that
    // is accepted.
    FUZZ_CHECK(event.has_value() == (parsed && envelope(*parsed)), "{:?} is misread as (no) event", line);
    if (!event) continue;
    // Copied out because the event is moved into the host below, while the id is still needed
    // afterwards.
    const std::string session_id = event->at("sessionId").get<std::string>();
    const Session* session = host.session(session_id);
    // A generation given in the line is left as it is, so mismatched ones reach the host as well.
    // An id with no session gets 0.
    if (!event->contains("generation")) (*event)["generation"] = session != nullptr ? session->generation : 0;
    const std::uint64_t before = session != nullptr ? session->sequence : 0;

    const std::optional<Json> record = host.event(std::move(*event), host.epoch());
    // Looked up again instead of trusting the pointer taken before the host handled the event.
    session = host.session(session_id);
    if (!record) {
      FUZZ_CHECK(session == nullptr || session->sequence == before, "a dropped event {:?} is numbered", line);
      continue;
    }
    FUZZ_CHECK(session != nullptr && record->at("sessionId") == session_id,
               "{:?} is recorded for another session", line);
    // With 4 as the last number, the record and the session must both show 5: no gap and no reuse.
    FUZZ_CHECK(record->at("sequence") == before + 1 && session->sequence == before + 1,
               "{:?} is numbered {} after {}", line, json_policy::canonical(record->at("sequence")), before);
    check_replay(*session);
  }
  return 0;
}
