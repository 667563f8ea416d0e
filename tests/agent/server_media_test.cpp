// Server media requests and the request reading they share: the time left,
// the race of cancellation, deadline and job, the safe results, the tool
// request of a host request and the 401 test.

#include <gtest/gtest.h>

#include <thread>

#include "agent/host_executor.h"
#include "agent/server_media.h"
#include "agent/session_backend.h"

namespace {

using namespace std::chrono_literals;
using harness_media::bounded;
using harness_media::failure;

// Runs the task after the delay on a thread of its own, as the application's timer does.
struct ThreadTimer {
  // The threads hold copies of this token, and cancelling it here reaches them all.
  CancelToken stop;
  std::vector<std::thread> threads;
  // Cancelling comes before joining, otherwise the destructor would sit out whatever delays are
  // left, up to 5 s in the race test.
  ~ThreadTimer() {
    stop.cancel();
    for (auto& thread : threads)
      thread.join();
  }
  // The returned function keeps a pointer to this object, which must therefore outlive each race
  // that uses it.
  harness_media::Timer timer() {
    return [this](std::chrono::milliseconds delay, std::function<void()> task) {
      threads.emplace_back([stop = stop, delay, task = std::move(task)] {
        // wait_for returns true when the token was cancelled, so the task runs only if the whole
        // delay has passed.
        if (!stop.wait_for(delay)) task();
      });
    };
  }
};

// A failed call gives its error text and an answer without a kind gives null, so neither can be
// mistaken for "cancelled" or "timeout".
Json kind_of(const Result<Json>& answer) {
  return answer ? answer->at("hostMedia").value("kind", Json()) : Json(answer.error());
}

TEST(ServerMedia, TimeLeft) {
  const std::uint64_t now = 1'000'000;
  // The time left is deadline - now - margin and does not fall below zero: 30,000 - 250 = 29,750,
  // while 250 ms ahead leaves 0 and 251 leaves 1. A deadline that is null, negative, fractional or
  // text counts as no time.
  const struct {
    Json deadline;
    std::int64_t left;
  } cases[] = {{now + 30'000, 29'750}, {now + 250, 0}, {now + 251, 1}, {now - 5, 0},
               {nullptr, 0},           {-5, 0},        {2.5, 0},       {"1030000", 0}};
  for (const auto& [deadline, left] : cases)
    EXPECT_EQ(harness_media::time_left(deadline, now, std::chrono::milliseconds(250)).count(), left)
        << deadline.dump();
}

TEST(ServerMedia, BoundedRace) {
  ThreadTimer timers;
  const harness_media::Execution done = [](const CancelToken&) -> Result<Json> {
    return Json{{"hostMedia", {{"jobId", "j"}}}};
  };
  // Waits for its token, as every wait of a job does.
  const harness_media::Execution waits = [](const CancelToken& token) -> Result<Json> {
    // Returns as soon as the token is cancelled. Its answer "late" must then lose to the reason
    // for the cancellation.
    token.wait_for(5s);
    return Json{{"hostMedia", {{"jobId", "late"}}}};
  };

  // Cancelled before the start, so even a job that would finish at once does not win.
  CancelToken cancelled;
  cancelled.cancel();
  EXPECT_EQ(kind_of(bounded(cancelled, 1s, done, timers.timer())), "cancelled");

  CancelToken no_time;
  EXPECT_EQ(kind_of(bounded(no_time, 0ms, done, timers.timer())), "timeout");
  // Running out of time also cancels the token, so that whatever shares it stops too.
  EXPECT_TRUE(no_time.is_cancelled());

  CancelToken finishing;
  EXPECT_EQ(*bounded(finishing, 5s, done, timers.timer()), (Json{{"hostMedia", {{"jobId", "j"}}}}));
  // A job that finishes in time leaves the token alone, and its answer passes through unchanged.
  EXPECT_FALSE(finishing.is_cancelled());

  CancelToken late;
  // The deadline after 20 ms cancels the token, which wakes the job long before its 5 s are over.
  const auto timed_out = bounded(late, 20ms, waits, timers.timer());
  EXPECT_EQ(*timed_out, failure("timeout", nullptr));
  EXPECT_TRUE(late.is_cancelled());

  CancelToken stopped;
  // The token is cancelled from outside this time. The job sees the same signal as at a deadline,
  // yet the answer must say "cancelled" and not "timeout".
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    stopped.cancel();
  });
  EXPECT_EQ(kind_of(bounded(stopped, 5s, waits, timers.timer())), "cancelled");
  canceller.join();
}

TEST(ServerMedia, SafeResults) {
  // The longest code that is accepted: with one more letter, 101 in all, it is replaced by the
  // general one.
  const std::string hundred(100, 'a');
  const struct {
    std::string failure;
    Json expected;  // code, retryable, status
  } cases[] = {
      {R"({"code":"rate_limited","message":"secret","retryable":true,"status":429,"details":{"x":1}})",
       {"rate_limited", true, 429}},
      {"not json", {"media_request_failed", false, nullptr}},
      {R"({"code":"bad-code","retryable":"true","status":500})", {"media_request_failed", false, 500}},
      {R"({"code":"a b"})", {"media_request_failed", false, nullptr}},
      {R"({"code":")" + hundred + R"("})", {hundred, false, nullptr}},
      {R"({"code":")" + hundred + R"(a"})", {"media_request_failed", false, nullptr}},
  };
  // Fields are judged one by one: "bad-code" is replaced because of its hyphen and the text "true"
  // counts as false, but the status 500 beside them is kept. The server's message and details do
  // not come through.
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(harness_media::safe_backend_error(text),
              (Json{{"code", expected[0]},
                    {"marker", "corvi_backend_command_error_v1"},
                    {"message", "Corvi Server media request failed."},
                    {"retryable", expected[1]},
                    {"status", expected[2]}}))
        << text;
  }
  // Of the job, the id and the error are kept, while status and progress are dropped. The id stays
  // the number it was.
  EXPECT_EQ(
      failure("job",
              Json{{"id", 42}, {"status", "failed"}, {"progress", 0.5}, {"error", {{"code", "nsfw"}}}}),
      (Json{{"hostMedia", {{"kind", "job"}, {"jobId", 42}, {"job", {{"error", {{"code", "nsfw"}}}}}}}}));
  // With no job to take an error from, the general code stands in.
  EXPECT_EQ(failure("cancelled", nullptr)["hostMedia"]["job"]["error"]["code"], "media_request_failed");

  Json answer = {{"url", "see https://cdn.example/x.png now"},
                 {"list", {"http://a", "HTTPS://b", "ftp://c"}},
                 {"https://key", 1}};
  // A string that holds an http or https address, in upper or lower case, is replaced whole, with
  // the words around it. Lists are searched too, while keys and ftp addresses stay.
  harness_media::scrub_urls(answer);
  EXPECT_EQ(answer, (Json{{"url", "[remote URL omitted]"},
                          {"list", {"[remote URL omitted]", "[remote URL omitted]", "ftp://c"}},
                          {"https://key", 1}}));
}

TEST(HostRequest, RuntimeRequestOfAnEvent) {
  const auto request_of = [](Json payload, Json run_id = "run") {
    return harness_execution::runtime_request(
        Json{{"runId", std::move(run_id)}, {"payload", std::move(payload)}});
  };
  // A control request has no requestId, so its controlId serves for the idempotency key, and the
  // background run is named after it.
  const auto control = request_of({{"controlId", "c1"}, {"toolName", "t"}, {"background", true}});
  ASSERT_TRUE(control) << control.error();
  EXPECT_EQ(control->idempotency_key, "run:c1");
  EXPECT_EQ(control->local_run_id, "background-c1");
  EXPECT_EQ(control->tool_use_id, std::nullopt);
  EXPECT_EQ(control->arguments, Json());

  const auto invoke = request_of({{"requestId", "q"},
                                  {"toolName", "t"},
                                  {"background", true},
                                  {"cancellationRunId", "owner"},
                                  {"runtimeTimeoutMs", 1500},
                                  {"arguments", {{"a", 1}}}});
  // A given cancellationRunId takes precedence over the name a background call would get, so
  // cancelling the owner reaches this call.
  EXPECT_EQ(invoke->local_run_id, "owner");
  EXPECT_EQ(invoke->tool_use_id, "q");
  EXPECT_EQ(invoke->timeout_seconds, 1.5);
  // A timeout that is negative, fractional, text or null is ignored and does not make the request
  // fail.
  for (const Json& timeout : {Json(-5), Json(2.5), Json("1500"), Json()})
    EXPECT_EQ(
        request_of({{"requestId", "q"}, {"toolName", "t"}, {"runtimeTimeoutMs", timeout}})->timeout_seconds,
        std::nullopt);

  EXPECT_EQ(request_of({{"toolName", "t"}}).error(), "Missing tool use ID");
  EXPECT_EQ(request_of({{"requestId", "q"}, {"toolName", "t"}}, nullptr).error(), "Missing owning run");
  EXPECT_FALSE(request_of({{"requestId", "q"}, {"toolName", 3}}));
}

TEST(HostRequest, Unauthorized) {
  EXPECT_TRUE(harness_execution::unauthorized(R"({"code":"unauthorized","status":401})"));
  // The status decides, and it must be the integer 401: neither 401.0 nor "401" will do. A plain
  // "Unauthorized" or an empty text is not JSON and counts as no.
  for (const char* text : {R"({"status":403})", R"({"status":401.0})", R"({"status":"401"})",
                           R"({"code":"x"})", "Unauthorized", ""})
    EXPECT_FALSE(harness_execution::unauthorized(text)) << text;
}

}  // namespace
