#include "common/supervised_child.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "common/cancel_token.h"
#include "common/unique_fd.h"
#include "support/pipe.h"

namespace {

using namespace std::chrono_literals;
using supervised_child::RestartStreak;

TEST(RestartStreak, DoublesPerFailureInARowAndStartsAfreshAfterAStableRun) {
  RestartStreak streak({.base_delay = 10ms, .max_delay = 50ms, .stable_run = 1s});
  const struct {
    std::optional<supervised_child::Duration> ran;
    supervised_child::Duration delay;
  } steps[] = {
      {std::nullopt, 10ms},                        // a failed start
      {200ms, 20ms},                               // a short run counts as a failure
      {std::nullopt, 40ms}, {std::nullopt, 50ms},  // bounded
      {1s, 10ms},                                  // a stable run: the first step again
      {2s, 10ms},           {0ms, 20ms},
  };
  for (const auto& step : steps)
    EXPECT_EQ(streak.ended(step.ran), step.delay);
  EXPECT_EQ(streak.failures(), 2u);
}

}  // namespace

// The loop's order of steps, with back-offs of an hour that only restart_now
// and stop cut short: each step writes its letter, and the script of each
// case decides what the starts answer and when the loop is told to stop.
TEST(PingWatch, PingsAnIdleChildAndHoldsOnlyAnAnsweringOneToItsAnswers) {
  supervised_child::PingWatch watch({.interval = 5s, .answer_limit = 15s});
  const supervised_child::Instant start{};
  // Input that moves puts the ping off; input that stands still for the interval brings it.
  EXPECT_EQ(watch.due(10, start), std::nullopt);
  EXPECT_EQ(watch.due(20, start + 4s), std::nullopt);
  EXPECT_EQ(watch.due(20, start + 8s), std::nullopt);
  EXPECT_EQ(watch.due(20, start + 9s), 1u);
  watch.sent(1, start + 9s);
  // Never answered: a child that knows no pings is not held to them.
  EXPECT_FALSE(watch.overdue(start + 60s));
  EXPECT_EQ(watch.due(40, start + 60s), std::nullopt);
  EXPECT_EQ(watch.due(40, start + 65s), 2u);
  watch.sent(2, start + 65s);
  watch.answered(2);
  EXPECT_FALSE(watch.overdue(start + 66s));
  // Once it answers, a ping left unanswered past the limit is a hang; an older answer is no answer.
  EXPECT_EQ(watch.due(60, start + 66s), std::nullopt);
  EXPECT_EQ(watch.due(60, start + 71s), 3u);
  watch.sent(3, start + 71s);
  watch.answered(1);
  EXPECT_FALSE(watch.overdue(start + 85s));
  EXPECT_TRUE(watch.overdue(start + 86s));
  watch.answered(3);
  EXPECT_FALSE(watch.overdue(start + 87s));
}

TEST(Supervisor, StartsWaitsBacksOffAndRestartsUntilStopped) {
  using supervised_child::Instant;
  using supervised_child::Supervisor;
  const struct {
    std::string_view name;
    std::optional<std::optional<Instant>> first;
    std::string starts;  // per start: 'r' runs, 'f' fails
    std::string expected;
  } cases[] = {
      // s: start, w: wait for the end, b: back-off. The third back-off stops the loop.
      {"failed starts back off", std::nullopt, "fff", "sbsbsb"},
      {"runs end and restart", std::nullopt, "rrr", "swbswbswb"},
      {"a start made before the loop", std::optional<Instant>(Instant{}), "rr", "wbswbswb"},
      {"a failed start made before the loop", std::optional<Instant>(), "rr", "bswbswb"},
  };
  for (const auto& c : cases) {
    Supervisor supervisor({.base_delay = 1h, .max_delay = 1h, .stable_run = 1h});
    std::string trace;
    std::size_t started = 0;
    int backoffs = 0;
    supervisor.run({.start = [&]() -> std::optional<Instant> {
                      trace += 's';
                      const char answer = started < c.starts.size() ? c.starts[started] : 'f';
                      ++started;
                      if (answer == 'r') return std::chrono::steady_clock::now();
                      return std::nullopt;
                    },
                    .wait_ended =
                        [&] {
                          trace += 'w';
                          return true;
                        },
                    .backing_off =
                        [&](supervised_child::Duration delay) {
                          EXPECT_EQ(delay, 1h) << c.name;
                          trace += 'b';
                          // Remembered until the wait begins, so the hour is never waited out.
                          if (++backoffs == 3) {
                            supervisor.stop();
                          } else {
                            supervisor.restart_now();
                          }
                        }},
                   c.first);
    EXPECT_EQ(trace, c.expected) << c.name;
    EXPECT_TRUE(supervisor.stopping()) << c.name;
  }

  // A wait that reports the owner gone ends the loop; a stopped supervisor starts nothing.
  Supervisor supervisor({});
  int starts = 0;
  const Supervisor::Steps steps{.start = [&]() -> std::optional<Instant> {
                                  ++starts;
                                  return std::chrono::steady_clock::now();
                                },
                                .wait_ended = [] { return false; },
                                .backing_off = [](supervised_child::Duration) { FAIL(); }};
  supervisor.run(steps);
  EXPECT_EQ(starts, 1);
  supervisor.stop();
  supervisor.run(steps);
  EXPECT_EQ(starts, 1);
}

namespace {

using test_support::Pipe;

// Readers of pipes whose writers stay open (as a process the child started
// keeps them) are woken and joined by the drop; each body sees the wake.
TEST(Readers, TheDropWakesAndJoinsReadersOfPipesHeldOpen) {
  Pipe out, err;
  std::string seen[2];
  const CancelToken read[2];
  {
    supervised_child::Readers readers;
    for (const int i : {0, 1}) {
      ASSERT_TRUE(readers.start("corvi-test", std::move((i == 0 ? out : err).read),
                                [&seen, &read, i](fd_io::LineReader& reader) {
                                  std::string line;
                                  auto got = reader.read_line(line, 64);
                                  for (; got && *got; got = reader.read_line(line, 64)) {
                                    seen[i] += line;
                                    read[i].cancel();
                                  }
                                  if (!got && got.error() == fd_io::kWoken) seen[i] += "woken";
                                }));
    }
    ASSERT_TRUE(fd_io::write_all(out.write.get(), "out\n"));
    ASSERT_TRUE(fd_io::write_all(err.write.get(), "err\n"));
    EXPECT_TRUE(read[0].wait_for(60s));
    EXPECT_TRUE(read[1].wait_for(60s));
  }
  EXPECT_EQ(seen[0], "out\nwoken");
  EXPECT_EQ(seen[1], "err\nwoken");
}

// A reader whose body lets go of the last reference to the readers' owner is
// not waited for by itself: it ends with its body, which finds itself woken.
TEST(Readers, AnOwnerDroppedOnItsOwnReaderLetsItEnd) {
  struct Owner {
    supervised_child::Readers readers;
  };
  Pipe pipe;
  auto owner = std::make_shared<Owner>();
  const std::weak_ptr<Owner> weak = owner;
  const CancelToken done;
  bool woken = false;
  ASSERT_TRUE(owner->readers.start("corvi-test", std::move(pipe.read),
                                   [held = owner, &woken, done](fd_io::LineReader& reader) mutable {
                                     std::string line;
                                     EXPECT_EQ(reader.read_line(line, 64), true);
                                     held.reset();  // the last reference: ~Owner runs here
                                     woken = reader.read_line(line, 64) == std::unexpected(fd_io::kWoken);
                                     done.cancel();
                                   }));
  owner.reset();
  ASSERT_TRUE(fd_io::write_all(pipe.write.get(), "go\n"));
  EXPECT_TRUE(done.wait_for(60s));
  EXPECT_TRUE(woken);
  EXPECT_TRUE(weak.expired());
}

}  // namespace
