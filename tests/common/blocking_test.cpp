/*
 * Checks running blocking work on pool threads and waiting for its result. A closure's value,
 * error or exception reaches the caller through the pending handle, and a wait can also end by
 * deadline or cancel while the closure carries on. Other tests cover the pool's growth, idle exit
 * and shutdown, the guard that ends the process when a marked thread would block, and waits that
 * can be given up.
 */
#include "common/blocking.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/thread_pool.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

TEST(RunBlocking, PassesValuesAndErrorsThroughOnEitherPool) {
  // The unary plus turns each lambda into a plain function pointer; without it the two would have
  // different types and could not share one list.
  for (auto run : {+[](std::function<Result<std::string>()> f) { return run_blocking(std::move(f)).get(); },
                   +[](std::function<Result<std::string>()> f) { return spawn_task(std::move(f)).get(); }}) {
    EXPECT_EQ(run([] { return Result<std::string>("value"); }), "value");
    EXPECT_EQ(run([]() -> Result<std::string> { return fail("failed to read x: disk full"); }),
              Result<std::string>(fail("failed to read x: disk full")));
  }
}

TEST(RunBlocking, AThrowingClosureFailsItsCallerOnlyAndALaterCallWorks) {
  const struct {
    std::function<Status()> task;
    std::string expected;
  } cases[] = {
      {[]() -> Status { throw std::runtime_error("boom"); }, "background task failed: boom"},
      {[]() -> Status { throw 42; }, "background task failed: unknown exception"},
  };
  for (const auto& c : cases) {
    const Status result = run_blocking(c.task).get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.expected);
    // The exception must not have cost the pool its ability to run jobs.
    EXPECT_EQ(run_blocking([] { return Result<int>(5); }).get(), 5);
  }
}

TEST(RunBlocking, WaitsEndOnResultDeadlineOrCancelAndADroppedHandleLetsTheClosureFinish) {
  auto [release_tx, release_rx] = oneshot::channel<int>();
  auto [finished_tx, finished_rx] = oneshot::channel<int>();
  // The closure blocks until release_tx sends, so no wait before that can end as Ready. It is
  // mutable because it uses the channel ends it owns.
  auto pending = run_blocking([release = std::move(release_rx), finished = std::move(finished_tx)]() mutable {
    const int value = release.recv().value_or(-1);
    finished.send(value);
    return Result<int>(value);
  });

  // A wait that timed out leaves the handle usable, so the same one is waited on again below.
  EXPECT_EQ(pending.wait_until(steady_clock::now() + 20ms), WaitStatus::TimedOut);
  CancelToken cancel;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    cancel.cancel();
  });
  const auto start = steady_clock::now();
  EXPECT_EQ(pending.wait_until(start + 10s, &cancel), WaitStatus::Cancelled);
  // Well short of the 10 s deadline, which shows that the cancel ended the wait.
  EXPECT_LT(steady_clock::now() - start, 2s);

  { auto dropped = std::move(pending); }
  release_tx.send(3);
  EXPECT_EQ(finished_rx.recv(), 3);
}

TEST(RunBlocking, AJobThePoolCannotRunFailsInsteadOfHanging) {
  // A cap of zero means no thread can ever take the job; the handle must then become ready with an
  // error.
  ThreadPool no_threads({.name = "test-none", .max_threads = 0, .idle_timeout = 10ms});
  auto pending = run_on(no_threads, [] { return Result<int>(1); });
  EXPECT_EQ(pending.wait_until(steady_clock::now() + 10s), WaitStatus::Ready);
  const auto result = pending.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("background task failed: ")) << result.error();
}

TEST(ThreadPool, GrowsToItsCapQueuesBeyondAndFinishesQueuedJobsOnDestruction) {
  std::atomic<int> done = 0;
  std::atomic<int> running = 0, most_running = 0;
  {
    // The inner scope destroys the pool before the checks. Its destructor waits for the queued
    // jobs, so all eight are done by then.
    ThreadPool pool({.name = "test-cap", .max_threads = 2, .idle_timeout = 1s});
    for (int i = 0; i < 8; ++i) {
      pool.post([&] {
        const int now = ++running;
        // Raises the maximum without a lock: a failed exchange reloads `seen`, and the loop ends
        // once another thread has recorded at least `now`.
        for (int seen = most_running; now > seen && !most_running.compare_exchange_weak(seen, now);) {
        }
        std::this_thread::sleep_for(20ms);
        --running;
        ++done;
      });
    }
  }
  EXPECT_EQ(done, 8);
  // Exactly 2 shows both that a second thread was started and that no third was.
  EXPECT_EQ(most_running, 2);
}

TEST(ThreadPool, SurvivesAThrowingJobAndThreadsThatExitWhenIdle) {
  ThreadPool pool({.name = "test-idle", .max_threads = 1, .idle_timeout = 5ms});
  pool.post([] { throw std::runtime_error("job failure expected by the test"); });
  // The 20 ms sleep is well past the 5 ms idle timeout, so later rounds post after the thread has
  // had time to exit and need a new one. With a cap of one, a slot not given back would hang the
  // round.
  for (int round = 0; round < 3; ++round) {
    auto [tx, rx] = oneshot::channel<int>();
    pool.post([tx = std::move(tx)]() mutable { tx.send(1); });
    EXPECT_EQ(rx.wait_until(steady_clock::now() + 10s), WaitStatus::Ready);
    std::this_thread::sleep_for(20ms);  // the thread outlives its idle timeout
  }
}

}  // namespace

namespace {

TEST(WaitGuardDeathTest, AWaitOnAMarkedThreadEndsTheProcessWithItsName) {
#ifdef NDEBUG
  GTEST_SKIP() << "the check is compiled into debug builds only";
#endif
  // The statement runs in a child process, so the mark it sets does not reach this one, as the
  // check after both cases confirms.
  EXPECT_DEATH(
      {
        wait_guard::forbid_waiting_here("event-loop");
        [[maybe_unused]] const Status waited = run_blocking([]() -> Status { return {}; }).get();
      },
      "Corvi: Pending::get would block the event-loop thread");
  EXPECT_DEATH(
      {
        auto unsent = oneshot::channel<int>();
        wait_guard::forbid_waiting_here("event-loop");
        unsent.second.recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(10));
      },
      "Corvi: a channel wait would block the event-loop thread");
  // An unmarked thread, and a poll whose deadline has passed, may wait.
  EXPECT_FALSE(wait_guard::waiting_forbidden());
  auto [sender, receiver] = oneshot::channel<int>();
  wait_guard::forbid_waiting_here("event-loop");
  EXPECT_EQ(receiver.wait_until(std::chrono::steady_clock::now()), WaitStatus::TimedOut);
  EXPECT_EQ(receiver.try_recv(), std::nullopt);
  // Lifts the mark before the recv, and for later tests that run on this same thread.
  wait_guard::allow_waiting_here();
  sender.send(1);
  EXPECT_EQ(receiver.recv(), 1);
}

}  // namespace

namespace {

TEST(RunAbandonable, GivesTheAnswerOrNoneOnceItsWaitIsGivenUp) {
  EXPECT_EQ(run_abandonable([] { return Result<int>(7); }, steady_clock::time_point::max()).value(), 7);

  // The task outlives the wait that gave up on it and still runs to its end.
  const CancelToken release, finished;
  const auto blocked = [release, finished] {
    release.wait();
    finished.cancel();
    return Result<int>(1);
  };
  EXPECT_FALSE(run_abandonable(blocked, steady_clock::now() + 1ms).has_value());
  const CancelToken cancelled;
  cancelled.cancel();
  // There is no deadline here, so the token cancelled beforehand is what ends the wait.
  EXPECT_FALSE(run_abandonable(blocked, steady_clock::time_point::max(), &cancelled).has_value());
  // Frees both abandoned tasks; the first to go on sets `finished`.
  release.cancel();
  EXPECT_TRUE(finished.wait_for(60s));
}

}  // namespace
