#include "common/deadline.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace std::chrono_literals;
using deadline::Clock;

TEST(Deadline, CancelsItsTokenOnceTheTimePasses) {
  const CancelToken token;
  deadline::Alarm alarm(token);
  EXPECT_FALSE(alarm.fired());
  alarm.set(Clock::now() + 5ms);
  EXPECT_TRUE(token.wait_for(60s));
  EXPECT_TRUE(alarm.fired());
  alarm.set(Clock::now() + 1h);  // a fired alarm stays fired
  EXPECT_TRUE(alarm.fired());
}

// Alarms fire in time order, so the last one firing shows that every earlier
// one that was moved or disarmed did not. A round proves that only when the
// changes came before the first alarm's time; on a machine too busy for that
// the round is tried again with a longer step.
TEST(Deadline, ADisarmedOrMovedAlarmKeepsItsTokenUntilItsNewTime) {
  for (Clock::duration step = 10ms;; step *= 2) {
    ASSERT_LT(step, 60s) << "no round changed its alarms in time";
    const Clock::time_point start = Clock::now();
    const CancelToken disarmed_token, moved_token, destroyed_token, last_token, early_token;
    deadline::Alarm disarmed(disarmed_token), moved(moved_token), last(last_token), early(early_token);
    disarmed.set(start + step);
    moved.set(start + step);
    {
      deadline::Alarm destroyed(destroyed_token);
      destroyed.set(start + step);
    }
    last.set(start + 2 * step);
    early.set(start + 1h);
    disarmed.disarm();
    moved.set(start + 1h);
    early.set(start);  // moved earlier: fires at once
    if (Clock::now() >= start + step) continue;

    EXPECT_TRUE(last_token.wait_for(60s));
    EXPECT_TRUE(early_token.is_cancelled());
    EXPECT_FALSE(disarmed_token.is_cancelled());
    EXPECT_FALSE(moved_token.is_cancelled());
    EXPECT_FALSE(destroyed_token.is_cancelled());
    EXPECT_FALSE(disarmed.fired());
    return;
  }
}

TEST(Deadline, ManyAlarmsShareOneTimerAndEachFires) {
  std::vector<CancelToken> tokens(50);
  std::vector<std::unique_ptr<deadline::Alarm>> alarms;
  const Clock::time_point start = Clock::now();
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    alarms.push_back(std::make_unique<deadline::Alarm>(tokens[i]));
    alarms.back()->set(start + std::chrono::milliseconds((tokens.size() - i) % 7));
  }
  for (const CancelToken& token : tokens)
    EXPECT_TRUE(token.wait_for(60s));
}

}  // namespace
