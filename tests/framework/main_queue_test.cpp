// The event-loop thread's queue: the order tasks run in, when the loop is
// woken, and what a closed queue does with its tasks.

#include "framework/main_queue.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using framework::MainQueue;
using Urgency = MainQueue::Urgency;

TEST(MainQueue, WakesOnceUntilTheDrainAndASoonTaskWaitsOnlyForADrainAlreadyDue) {
  MainQueue queue;
  int wakes = 0;
  std::vector<int> ran;
  const auto task = [&](int n) { return [&ran, n] { ran.push_back(n); }; };

  // Posted before there is a wake: setting it wakes for them.
  queue.post(task(1));
  EXPECT_EQ(wakes, 0);
  queue.set_wake([&] { ++wakes; });
  EXPECT_EQ(wakes, 1);
  queue.post(task(2), Urgency::Soon);
  queue.post(task(3));
  EXPECT_EQ(wakes, 1);  // already woken
  queue.drain();
  EXPECT_EQ(ran, (std::vector{1, 2, 3}));
  // That batch held a Soon task: the loop drains again a moment later by
  // itself, so a Soon task waits for then and a Now task still wakes it.
  const auto due = queue.due();
  ASSERT_TRUE(due);
  EXPECT_LE(*due, MainQueue::Clock::now() + MainQueue::kMoment);
  queue.post(task(4), Urgency::Soon);
  queue.post(task(5), Urgency::Soon);
  EXPECT_EQ(wakes, 1);
  queue.post(task(6));
  EXPECT_EQ(wakes, 2);
  queue.drain();
  EXPECT_EQ(ran, (std::vector{1, 2, 3, 4, 5, 6}));
  // A moment with no Soon task: only a wake brings the loop back, and a Soon
  // task wakes it.
  queue.drain();
  EXPECT_FALSE(queue.due());
  queue.post(task(7), Urgency::Soon);
  EXPECT_EQ(wakes, 3);
  // A task posted while its batch runs goes into the next batch, with a wake.
  queue.post([&] { queue.post(task(8)); }, Urgency::Soon);
  queue.drain();
  EXPECT_EQ(wakes, 4);
  queue.drain();
  EXPECT_EQ(ran, (std::vector{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(MainQueue, AClosedQueueDestroysItsTasksAtOnceAndRefusesNewOnes) {
  MainQueue queue;
  auto held = std::make_shared<int>(0);
  const std::weak_ptr<int> queued = held;
  queue.post([held] { ++*held; });
  held.reset();
  queue.close();
  EXPECT_TRUE(queued.expired());

  auto late = std::make_shared<int>(0);
  const std::weak_ptr<int> refused = late;
  EXPECT_FALSE(queue.post([late] { ++*late; }, Urgency::Soon));
  late.reset();
  EXPECT_TRUE(refused.expired());
  queue.drain();
  EXPECT_TRUE(queue.closed());
}

// Posting threads against a loop thread that sleeps until woken or due: every
// task runs, each thread's in the order it posted them.
TEST(MainQueue, RunsEveryTaskOfEveryThreadInItsOrderUnderAConcurrentLoop) {
  constexpr int kThreads = 4;
  constexpr int kTasks = 2'000;
  MainQueue queue;
  std::mutex mutex;
  std::condition_variable changed;
  bool woken = false;
  queue.set_wake([&] {
    {
      std::lock_guard lock(mutex);
      woken = true;
    }
    changed.notify_one();
  });
  std::vector<std::vector<int>> ran(kThreads);  // on the loop thread only
  int count = 0;
  std::thread loop([&] {
    while (count < kThreads * kTasks) {
      const auto due = queue.due();
      {
        std::unique_lock lock(mutex);
        if (due)
          changed.wait_until(lock, *due, [&] { return woken; });
        else
          changed.wait(lock, [&] { return woken; });
        woken = false;
      }
      queue.drain();
    }
  });
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t)
    posters.emplace_back([&, t] {
      for (int i = 0; i < kTasks; ++i)
        queue.post(
            [&, t, i] {
              ran[t].push_back(i);
              ++count;
            },
            i % 3 == 0 ? Urgency::Now : Urgency::Soon);
    });
  for (auto& poster : posters)
    poster.join();
  loop.join();
  for (const auto& one : ran) {
    ASSERT_EQ(one.size(), static_cast<std::size_t>(kTasks));
    for (int i = 0; i < kTasks; ++i)
      ASSERT_EQ(one[i], i);
  }
}

}  // namespace
