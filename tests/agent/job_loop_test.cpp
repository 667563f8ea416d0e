// The agent's media job loop over a scripted JobIo and a clock moved by hand.
#include <gtest/gtest.h>

#include <deque>

#include "agent/job_loop.h"

namespace {

using namespace std::chrono_literals;
using harness_media::JobIo;
using harness_media::JobStep;

// Answers steps from a script; each step may take time on the clock.
class ScriptedIo final : public JobIo {
 public:
  // The time in takes passes when the step is run, not when it is requested, so a script can make
  // one step overrun a deadline.
  struct Answer {
    Result<Json> value;
    std::chrono::milliseconds takes{0};
  };

  explicit ScriptedIo(ManualClock& clock) : clock_(clock) {}

  // Lets one test play several cases. The clock and the fixture's pauses are left alone, so a
  // later case starts at a later time.
  void reset() {
    answers.clear();
    steps.clear();
    inputs.clear();
    updates.clear();
    refuse_updates = false;
  }

  // Logs the step before answering it. Answers are handed out strictly in order, whatever the
  // step's name, so a script must list them in the order the loop asks. A request beyond the
  // script gets an error naming the step.
  std::unique_ptr<JobStep> request(std::string step, Json input) override {
    steps.push_back(step);
    inputs.push_back(input);
    Answer answer = answers.empty() ? Answer{fail("unscripted " + step)} : std::move(answers.front());
    if (!answers.empty()) answers.pop_front();
    return std::make_unique<Step>(clock_, std::move(answer));
  }

  // A refused update is still recorded, so updates holds what was attempted, not only what was
  // accepted.
  Status update(Json progress) override {
    updates.push_back(progress);
    if (refuse_updates) return fail("Media request no longer active");
    return {};
  }

  // The phases reported, in order.
  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const Json& update : updates)
      out.push_back(update["phase"]);
    return out;
  }

  std::deque<Answer> answers;
  std::vector<std::string> steps;
  std::vector<Json> inputs;
  std::vector<Json> updates;
  bool refuse_updates = false;

 private:
  class Step final : public JobStep {
   public:
    Step(ManualClock& clock, Answer answer) : clock_(clock), answer_(std::move(answer)) {}
    std::optional<Result<Json>> run(Clock::time_point deadline) override {
      // The clock moves before the deadline is checked. A step ending exactly on the deadline
      // still delivers its answer; one ending later yields nullopt and its answer is lost.
      clock_.advance(answer_.takes);
      if (clock_.now() > deadline) return std::nullopt;
      // Moves the value out, so a step can be run for its answer only once.
      return std::move(answer_.value);
    }

   private:
    ManualClock& clock_;
    Answer answer_;
  };
  ManualClock& clock_;
};

class JobLoop : public ::testing::Test {
 protected:
  // Pacing is read at the call, so a test can change it beforehand. The default limit is far
  // longer than the scripted waits; a timeout test passes its own.
  Result<Json> run(bool three_d = false, std::chrono::milliseconds limit = 360s) {
    return harness_media::job_loop(io, limit, three_d, pacing);
  }

  // Declared before pacing and io because both keep hold of it, and members are built in
  // declaration order.
  ManualClock clock;
  std::vector<std::chrono::milliseconds> pauses;
  harness_media::Pacing pacing{
      .clock = &clock, .pause = [this](Clock::time_point until) {
        // The length must be taken before the clock advances; afterwards the difference would be
        // zero.
        pauses.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(until - clock.now()));
        clock.advance(until - clock.now());
        return true;
      }};
  ScriptedIo io{clock};
};

// A hint under 1500 is raised to it, and 3D jobs are capped at 8000 while image jobs keep 20000. A
// negative, fractional or text hint counts as no hint and gives 2000.
TEST(PollWait, FollowsTheServersHintWithinBounds) {
  const struct {
    Json hint;
    std::int64_t image;
    std::int64_t model;
  } cases[] = {
      {100, 1500, 1500}, {1500, 1500, 1500},   {1501, 1501, 1501},   {nullptr, 2000, 2000},
      {-5, 2000, 2000},  {2500.5, 2000, 2000}, {"3000", 2000, 2000}, {20000, 20000, 8000},
  };
  for (const auto& c : cases) {
    Json snapshot = {{"status", "running"}};
    // A null hint in the table means the key is left out altogether.
    if (!c.hint.is_null()) snapshot["pollAfterMs"] = c.hint;
    EXPECT_EQ(harness_media::poll_wait(snapshot, false).count(), c.image) << c.hint;
    EXPECT_EQ(harness_media::poll_wait(snapshot, true).count(), c.model) << c.hint;
  }
  // Each replaced bound is hit once: 1 is raised to 5, no hint gives 7, and 20 is cut to 9 for 3D.
  const harness_media::PollTimes times{.least = 5ms, .unhinted = 7ms, .three_d_most = 9ms};
  EXPECT_EQ(harness_media::poll_wait({{"pollAfterMs", 1}}, false, times), 5ms);
  EXPECT_EQ(harness_media::poll_wait(Json::object(), false, times), 7ms);
  EXPECT_EQ(harness_media::poll_wait({{"pollAfterMs", 20}}, true, times), 9ms);
}

TEST_F(JobLoop, PollsAtItsPacingsTimes) {
  pacing.poll = {.least = 5ms, .unhinted = 7ms};
  // The hint of 0 is raised to 5ms and the second answer has no hint, hence 7ms. The third has
  // succeeded, so no further pause follows.
  io.answers = {{Json{{"id", "J1"}, {"status", "queued"}, {"pollAfterMs", 0}}},
                {Json{{"id", "J1"}, {"status", "running"}}},
                {Json{{"id", "J1"}, {"status", "succeeded"}}},
                {Json::object()}};
  ASSERT_TRUE(run());
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{5ms, 7ms}));
}

TEST_F(JobLoop, PollsAtTheServersPaceThenDownloads) {
  io.answers = {
      {Json{{"id", "J1"}, {"status", "queued"}, {"pollAfterMs", 100}}},
      {Json{{"id", "other"}, {"status", "running"}, {"progress", 0.5}, {"pollAfterMs", 3000}}},
      {Json{{"id", "J1"}, {"status", "succeeded"}, {"result", {{"source", "library"}, {"reuse", true}}}}},
      {Json{{"attachmentId", "A"},
            {"url", "https://cdn/x.png"},
            {"path", "/p/assets/x.png"},
            {"note", "see HTTP://x"}}}};
  const auto answer = run();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(io.steps, (std::vector<std::string>{"create", "poll", "poll", "download"}));
  // The poll after a differing id still names the job.
  EXPECT_EQ(io.inputs[2], (Json{{"id", "J1"}}));
  EXPECT_EQ(io.inputs[3]["id"], "J1");
  // The hint of 100 is raised to the 1500ms minimum, while 3000 is used as it stands.
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{1500ms, 3000ms}));
  EXPECT_EQ(io.phases(),
            (std::vector<std::string>{"polling", "polling", "polling", "downloading", "completed"}));
  EXPECT_EQ(io.updates[0]["uiPhase"], "queued");
  EXPECT_EQ(io.updates[1]["uiPhase"], "generating");
  EXPECT_EQ(io.updates[1]["progress"], 0.5);
  // The whole report is compared, so an extra member would fail too. The uiPhase stays at
  // downloading even though the phase is completed.
  EXPECT_EQ(io.updates[4], (Json{{"phase", "completed"},
                                 {"jobId", "J1"},
                                 {"attachmentIds", {"A"}},
                                 {"progress", 1.0},
                                 {"uiPhase", "downloading"}}));
  // The url member is gone, and the note is replaced because it holds an address, even with an
  // upper-case scheme. The source and reuse facts come from the last poll's result, and
  // creditsSaved is null because that result lacks it.
  EXPECT_EQ(*answer, (Json{{"hostMedia",
                            {{"jobId", "J1"},
                             {"result",
                              {{"attachmentId", "A"},
                               {"path", "/p/assets/x.png"},
                               {"note", "[remote URL omitted]"},
                               {"source", "library"},
                               {"reuse", true},
                               {"creditsSaved", nullptr}}}}}}));
}

TEST_F(JobLoop, SucceededAtCreationSkipsPolling) {
  for (const bool three_d : {false, true}) {
    io.reset();
    io.answers = {{Json{{"id", "J"}, {"status", "succeeded"}}}, {Json{{"attachmentId", ""}, {"url", "u"}}}};
    const auto answer = run(three_d);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(io.phases(), (std::vector<std::string>{"polling", "downloading", "completed"}));
    // An empty attachment id is still listed; only a missing one, as in the last case below, gives
    // an empty list.
    EXPECT_EQ(io.updates.back()["attachmentIds"], Json({""}));
    // 3D results gain no image facts; neither keeps the address.
    EXPECT_EQ((*answer)["hostMedia"]["result"].contains("source"), !three_d);
    EXPECT_FALSE((*answer)["hostMedia"]["result"].contains("url"));
  }
  io.reset();
  io.answers = {{Json{{"id", "J"}, {"status", "succeeded"}}}, {Json::object()}};
  EXPECT_EQ((*run())["hostMedia"]["result"].value("attachmentIds", Json()), Json());
  EXPECT_EQ(io.updates.back()["attachmentIds"], Json::array());
}

TEST_F(JobLoop, EndsWithoutFollowingFurther) {
  // A bad id makes the run itself fail, while a failed or missing status is a successful answer
  // whose kind is "job".
  const struct {
    Json created;
    std::string expected;  // an error text, or the failure's kind
  } cases[] = {
      {Json{{"id", 42}, {"status", "queued"}}, "Missing media job ID"},
      {Json{{"id", ".."}, {"status", "queued"}}, "jobId contains an unsafe path segment."},
      {Json{{"id", "a/b"}, {"status", "queued"}}, "jobId contains an unsafe path segment."},
      {Json{{"id", "J"}, {"status", "failed"}, {"error", {{"code", "nsfw"}}}}, "job"},
      {Json{{"id", "J"}}, "job"},
  };
  for (const auto& c : cases) {
    io.reset();
    // Only the creation is scripted, so a loop that went on would show up as a second step.
    io.answers = {{c.created}};
    const auto answer = run();
    if (answer) {
      EXPECT_EQ((*answer)["hostMedia"]["kind"], c.expected) << c.created;
      EXPECT_EQ((*answer)["hostMedia"]["jobId"], "J");
      // The job's raw status must not reach the caller anywhere in the answer.
      EXPECT_EQ(answer->dump().find("\"status\""), std::string::npos);
    } else {
      EXPECT_EQ(answer.error(), c.expected) << c.created;
    }
    EXPECT_EQ(io.steps.size(), 1U) << c.created;
  }
}

// The trimmed id is what polls and reports carry. A null poll answer ends as a job failure under
// the known id, unlike an array or text, which is an error.
TEST_F(JobLoop, TheJobIdIsTrimmedAndANullPollAnswerKeepsIt) {
  const struct {
    const char* name;
    Json created, polled;
    std::string kind;  // none for a success
  } cases[] = {
      {"blanks around the id", Json{{"id", " J1\t"}, {"status", "queued"}},
       Json{{"id", "J1"}, {"status", "succeeded"}}, ""},
      {"null poll answer", Json{{"id", "J1"}, {"status", "queued"}}, Json(), "job"},
  };
  for (const auto& c : cases) {
    io.reset();
    // The third answer serves the download in the success case; the null case leaves it unused.
    io.answers = {{c.created}, {c.polled}, {Json::object()}};
    const auto answer = run();
    ASSERT_TRUE(answer) << c.name << ": " << answer.error();
    EXPECT_EQ((*answer)["hostMedia"].value("kind", ""), c.kind) << c.name;
    EXPECT_EQ((*answer)["hostMedia"]["jobId"], "J1") << c.name;
    EXPECT_EQ(io.inputs[1], (Json{{"id", "J1"}})) << c.name;
    for (const Json& update : io.updates)
      EXPECT_EQ(update["jobId"], "J1") << c.name;
  }
}

TEST_F(JobLoop, AFailedReportOrAnUnreadableAnswerStopsAtOnce) {
  io.answers = {{Json{{"id", "J"}, {"status", "queued"}}}};
  io.refuse_updates = true;
  EXPECT_EQ(run().error(), "Media request no longer active");
  EXPECT_EQ(io.steps, (std::vector<std::string>{"create"}));

  for (const Json& polled : {Json::array(), Json("text")}) {
    io.reset();
    io.answers = {{Json{{"id", "J"}, {"status", "queued"}}}, {polled}};
    EXPECT_EQ(run().error(), "Invalid media job answer");
  }
  io.reset();
  // The download's answer is checked for its shape just as a poll's is.
  io.answers = {{Json{{"id", "J"}, {"status", "succeeded"}}}, {Json(7)}};
  EXPECT_EQ(run().error(), "Invalid media job answer");
}

TEST_F(JobLoop, RunningPastTheLimitTimesOutWithTheLastSnapshot) {
  // The limit ends during a pause.
  io.answers = {{Json{{"id", "J"}, {"status", "running"}, {"progress", 0.2}}},
                {Json{{"id", "J"}, {"status", "running"}, {"progress", 0.4}}}};
  // Without hints each wait is 2s: the poll runs at 2s, and the next would fall at 4s, past the 3s
  // limit.
  auto answer = run(false, 3s);
  EXPECT_EQ((*answer)["hostMedia"]["kind"], "timeout");
  EXPECT_EQ((*answer)["hostMedia"]["jobId"], "J");
  EXPECT_EQ(io.steps.size(), 2U);

  // The limit ends while a poll is under way: the poll is dropped.
  io.reset();
  // The poll starts 2s into the run and takes 5s, so even its succeeded status comes too late.
  io.answers = {{Json{{"id", "J"}, {"status", "running"}}}, {Json{{"id", "J"}, {"status", "succeeded"}}, 5s}};
  answer = run(false, 3s);
  EXPECT_EQ((*answer)["hostMedia"]["kind"], "timeout");
  EXPECT_EQ(io.steps, (std::vector<std::string>{"create", "poll"}));
  // Neither the dropped poll nor the timeout sends a report; the one entry comes from the
  // creation.
  EXPECT_EQ(io.phases(), (std::vector<std::string>{"polling"}));
}

}  // namespace
