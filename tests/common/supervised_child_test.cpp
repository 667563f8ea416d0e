#include "common/supervised_child.h"

#include <gtest/gtest.h>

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
