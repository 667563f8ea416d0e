/*
 * Checks a cancel token whose copies share one state: a cancel wakes blocked waits, runs
 * subscribed callbacks once and passes down to children but not up to a parent. Blocked waits run
 * on other threads with a ten-second limit, so a lost wake-up ends as a failed expectation and not
 * as a hang.
 */
#include "common/cancel_token.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(CancelToken, CancelSetsOnceAndWakesEveryWaiter) {
  CancelToken token;
  std::atomic<int> woken = 0;
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      // Only a wait that ends by cancellation returns true; one that reaches its deadline returns
      // false and is not counted.
      if (token.wait_until(std::chrono::steady_clock::now() + 10s)) ++woken;
    });
  }
  std::this_thread::sleep_for(20ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(token.cancel());
  EXPECT_FALSE(token.cancel());
  // Destroying the jthreads joins them, so woken is final and the time below covers the slowest
  // waiter.
  waiters.clear();
  EXPECT_EQ(woken, 4);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(CancelToken, WaitsEndAtDeadlineOrAtOnceWhenAlreadyCancelled) {
  CancelToken token;
  EXPECT_FALSE(token.wait_for(10ms));
  token.cancel();
  EXPECT_TRUE(token.wait_for(10s));
  token.wait();
  CancelToken copy = token;  // NOLINT(performance-unnecessary-copy-initialization): a copy shares the state
  EXPECT_TRUE(copy.is_cancelled());
  EXPECT_FALSE(CancelToken() == token);
}

TEST(CancelToken, SubscriptionRunsOnceAndNotAfterItIsDropped) {
  CancelToken token;
  int runs = 0, dropped_runs = 0;
  // The returned handle keeps the subscription alive, so it must be held until the cancel.
  auto kept = token.on_cancel([&] { ++runs; });
  {
    auto dropped = token.on_cancel([&] { ++dropped_runs; });
  }
  token.cancel();
  token.cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(dropped_runs, 0);
  int late = 0;
  // Subscribing to a cancelled token runs the callback before on_cancel returns.
  auto after = token.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(CancelToken, ChildIsCancelledWithItsParentButNotTheOtherWay) {
  CancelToken parent;
  const CancelToken own = parent.child();
  // Cancelling this child first leaves the parent usable for the second half of the test.
  EXPECT_TRUE(own.cancel());
  EXPECT_FALSE(parent.is_cancelled());

  const CancelToken child = parent.child();
  const CancelToken grandchild = child.child();
  EXPECT_FALSE(child == parent);
  std::jthread waiter([&] { EXPECT_TRUE(grandchild.wait_until(std::chrono::steady_clock::now() + 10s)); });
  { auto dropped = parent.child(); }  // a child gone first is simply unregistered
  std::this_thread::sleep_for(20ms);
  int runs = 0;
  auto subscription = child.on_cancel([&] { ++runs; });
  parent.cancel();
  waiter.join();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_EQ(runs, 1);
  // A child of a token already cancelled starts cancelled.
  EXPECT_TRUE(parent.child().is_cancelled());
}

TEST(CancelToken, ChildOutlivesItsParent) {
  std::optional<CancelToken> parent(std::in_place);
  const CancelToken child = parent->child();
  parent.reset();
  EXPECT_FALSE(child.is_cancelled());
  EXPECT_TRUE(child.cancel());
}

}  // namespace
