// The agent's media job loop over whatever the server answers: every answer
// is read one way (in progress, succeeded, ended, or not a job), the loop
// never polls sooner than 1500 ms after an answer, and what it hands the
// agent keeps no remote address.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string_view>

#include "agent/job_loop.h"
#include "agent/media_failure.h"
#include "common/json_policy.h"
#include "common/text.h"
#include "support/fuzz_check.h"

namespace {

using namespace std::chrono_literals;
using harness_media::member;

// A step's scripted answer: "!error" fails, "!late" runs past the deadline,
// anything else is the answer.
class ScriptedIo final : public harness_media::JobIo {
 public:
  // One request as the loop made it, with the clock's time at the request, before the step runs.
  struct Asked {
    std::string step;
    Json input;
    Clock::time_point at;
  };

  ScriptedIo(ManualClock& clock, const Json& answers)
      : clock_(clock), answers_(answers.begin(), answers.end()) {}

  // Each request takes the next answer, so the step at asked[i] got answer i of the input. Once
  // the answers run out, every further step fails as "!error" does.
  std::unique_ptr<harness_media::JobStep> request(std::string step, Json input) override {
    asked.push_back({step, input, clock_.now()});
    Json answer = answers_.empty() ? Json("!error") : std::move(answers_.front());
    if (!answers_.empty()) answers_.pop_front();
    return std::make_unique<Step>(clock_, std::move(answer));
  }
  Status update(Json progress) override {
    updates.push_back(std::move(progress));
    return {};
  }

  std::vector<Asked> asked;
  std::vector<Json> updates;

 private:
  class Step final : public harness_media::JobStep {
   public:
    Step(ManualClock& clock, Json answer) : clock_(clock), answer_(std::move(answer)) {}
    // A late step moves the clock to 1 ms past its deadline before giving no result: with the
    // clock at 2000 ms and a deadline of 5000 ms it advances 3001 ms. The other answers take no
    // time at all.
    std::optional<Result<Json>> run(Clock::time_point deadline) override {
      if (answer_ == "!error") return Result<Json>(fail("step failed"));
      if (answer_ == "!late") {
        clock_.advance(deadline - clock_.now() + 1ms);
        return std::nullopt;
      }
      return Result<Json>(answer_);
    }

   private:
    ManualClock& clock_;
    Json answer_;
  };

  ManualClock& clock_;
  std::deque<Json> answers_;
};

// Looks through nested arrays and objects for an address anywhere inside a text, in any letter
// case. Only the values of an object are searched, not its keys.
bool holds_address(const Json& value) {
  if (value.is_string()) {
    const std::string lower = text::ascii_lower(value.get<std::string>());
    return lower.find("http://") != std::string::npos || lower.find("https://") != std::string::npos;
  }
  if (value.is_structured())
    return std::ranges::any_of(value, [](const Json& element) { return holds_address(element); });
  return false;
}

enum class Read { InProgress, Succeeded, Ended, NotAJob };

// An object whose status is none of the three known words, or is no text, counts as Ended; NotAJob
// is left for answers that are not objects.
Read read_of(const Json& snapshot) {
  if (!snapshot.is_object()) return Read::NotAJob;
  const Json& status = member(snapshot, "status");
  if (status == "queued" || status == "running") return Read::InProgress;
  return status == "succeeded" ? Read::Succeeded : Read::Ended;
}

}  // namespace

// One byte of flags (bit 0: a 3D job), then a JSON array of step answers.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool three_d = (data[0] & 1) != 0;
  const Result<Json> answers =
      json_policy::parse(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  if (!answers || !answers->is_array()) return 0;

  // The steps and the pacing share this one clock, so a pause moves the time the next request
  // records and minutes of polling pass without real waiting. The pause never turns the clock
  // back, and returning true lets the loop go on.
  ManualClock clock;
  ScriptedIo io(clock, *answers);
  const harness_media::Pacing pacing{.clock = &clock, .pause = [&](Clock::time_point until) {
                                       if (until > clock.now()) clock.advance(until - clock.now());
                                       return true;
                                     }};
  const Result<Json> outcome = harness_media::job_loop(io, 360s, three_d, pacing);

  // The steps asked for: one create, polls of the job, at most one download, last.
  FUZZ_CHECK(!io.asked.empty() && io.asked[0].step == "create", "no create first");
  // With no answers, or a first one without a text id, the expected id is empty, and any poll or
  // download that follows is held to that.
  const Json created = answers->empty() ? Json() : (*answers)[0];
  const std::string job_id =
      member(created, "id").is_string() ? member(created, "id").get<std::string>() : "";
  for (std::size_t i = 1; i < io.asked.size(); ++i) {
    const auto& asked = io.asked[i];
    const bool last = i + 1 == io.asked.size();
    FUZZ_CHECK(asked.step == "poll" || (asked.step == "download" && last), "step {} at {}", asked.step, i);
    // Step i was asked for because of the answer to step i - 1, so that answer must justify it.
    const Json& before = (*answers)[i - 1];
    if (asked.step == "poll") {
      FUZZ_CHECK(asked.input == Json({{"id", job_id}}), "poll {} of another job", asked.input.dump());
      FUZZ_CHECK(read_of(before) == Read::InProgress, "polled after {}", before.dump());
      // An in-progress answer takes no time on the manual clock, so the gap between two requests
      // is exactly the pause between them.
      const auto waited = asked.at - io.asked[i - 1].at;
      FUZZ_CHECK(waited >= 1500ms, "polled {} ms after the answer", waited.count());
      // The upper bound of 8000 ms is checked for 3D jobs alone; other jobs have only the lower
      // one.
      if (three_d) FUZZ_CHECK(waited <= 8000ms, "a 3D job waited {} ms", waited.count());
    } else {
      FUZZ_CHECK(read_of(before) == Read::Succeeded, "downloaded after {}", before.dump());
      FUZZ_CHECK(member(asked.input, "id") == job_id, "downloaded another job: {}", asked.input.dump());
    }
  }

  // The last answer the loop read decides how it ended.
  const std::size_t read = io.asked.size() - 1;
  // A step beyond the scripted answers got "!error", so the same value stands in here. The
  // conditional yields a temporary, which the reference keeps alive to the end of the function.
  const Json& last = read < answers->size() ? (*answers)[read] : Json("!error");
  if (!outcome) {
    FUZZ_CHECK(!outcome.error().empty(), "an empty error");
    return 0;
  }
  const Json& host_media = member(*outcome, "hostMedia");
  FUZZ_CHECK(outcome->size() == 1 && host_media.is_object(), "answer {}", outcome->dump());
  if (host_media.contains("kind")) {
    const Json& kind = host_media["kind"];
    // A timeout or a cancellation may follow any answer, but a failure of kind "job" needs a last
    // answer that ended without success.
    FUZZ_CHECK(kind == "timeout" || kind == "cancelled" || (kind == "job" && read_of(last) == Read::Ended),
               "failure {} after {}", outcome->dump(), last.dump());
    // The code is read for all three kinds, so a timeout or a cancellation must carry
    // job.error.code as well.
    FUZZ_CHECK(harness_media::safe_code(host_media["job"]["error"]["code"]), "unsafe code in {}",
               outcome->dump());
    return 0;
  }
  FUZZ_CHECK(io.asked.back().step == "download", "success without a download: {}", outcome->dump());
  FUZZ_CHECK(host_media["jobId"] == job_id, "success for another job: {}", outcome->dump());
  const Json& result = host_media["result"];
  // A "url" key is refused whatever its value, besides any address deeper in the result.
  FUZZ_CHECK(result.is_object() && !result.contains("url") && !holds_address(result),
             "result keeps an address: {}", result.dump());
  if (!three_d)
    for (const char* key : {"source", "reuse", "creditsSaved"})
      FUZZ_CHECK(result.contains(key), "image result without {}", key);
  // The last update must be the completed one; the emptiness test has to come first because back()
  // needs an element.
  FUZZ_CHECK(!io.updates.empty() && io.updates.back()["phase"] == "completed", "no completed progress");
  const Json& attachment = member(result, "attachmentId");
  // A result without a text attachment id must be announced with an empty list, not with a null in
  // it.
  FUZZ_CHECK(io.updates.back()["attachmentIds"] ==
                 (attachment.is_string() ? Json::array({attachment}) : Json::array()),
             "completed with {}", io.updates.back().dump());
  return 0;
}
