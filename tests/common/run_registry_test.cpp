#include "common/run_registry.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace run_registry {
namespace {

using namespace std::chrono_literals;

TEST(RunRegistry, WorkOfARecentlyCancelledRunStartsCancelledExceptBackendStreams) {
  const struct {
    const char* run_id;  // as registered after "run-1" was cancelled
    std::chrono::milliseconds after;
    RunTaskKind kind;
    bool starts_cancelled;
  } cases[] = {
      {"run-1", 599s, RunTaskKind::RuntimeCall, true},
      {"run-1", 599s + 999ms, RunTaskKind::CoreTool, true},
      {"run-1", 599s, RunTaskKind::Process, true},
      {"run-1", 599s, RunTaskKind::BackendStream, false},
      {"run-1", 600s, RunTaskKind::RuntimeCall, false},
      {"run-1", 3600s, RunTaskKind::CoreTool, false},
      {" \t\u3000run-1\u00a0\n", 0s, RunTaskKind::RuntimeCall, true},
      {"RUN-1", 0s, RunTaskKind::RuntimeCall, false},
      {"run-2", 0s, RunTaskKind::RuntimeCall, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "'" << c.run_id << "' after " << c.after.count() << " ms");
    ManualClock clock;
    RunRegistry registry(clock);
    EXPECT_EQ(registry.cancel("run-1"), CancelCounts{});
    clock.advance(c.after);
    const auto guard = registry.register_tool(c.run_id, c.kind, "label");
    EXPECT_EQ(guard.token().is_cancelled(), c.starts_cancelled);
    EXPECT_TRUE(guard.run_id().has_value());
  }
}

TEST(RunRegistry, CancelCountsEveryRegisteredTaskByKindAndASecondCancelRestartsTheWindow) {
  ManualClock clock;
  RunRegistry registry(clock);
  std::vector<RunTaskGuard> guards;
  for (auto kind : {RunTaskKind::RuntimeCall, RunTaskKind::RuntimeCall, RunTaskKind::BackendStream,
                    RunTaskKind::CoreTool}) {
    guards.push_back(registry.register_tool(" r1 ", kind, std::nullopt));
  }
  guards.push_back(registry.register_tool("other", RunTaskKind::CoreTool, std::nullopt));
  EXPECT_EQ(guards[0].run_id(), "r1");

  const CancelCounts expected{.runtime_calls = 2, .processes = 0, .backend_streams = 1, .core_tools = 1};
  EXPECT_EQ(registry.cancel("r1"), expected);
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_TRUE(guards[i].token().is_cancelled()) << i;
  EXPECT_FALSE(guards[4].token().is_cancelled());

  clock.advance(500s);
  EXPECT_EQ(registry.cancel("\u2003r1"), expected);  // counted again though already cancelled
  clock.advance(500s);
  EXPECT_TRUE(registry.register_tool("r1", RunTaskKind::RuntimeCall, std::nullopt).token().is_cancelled());
  clock.advance(100s);
  EXPECT_FALSE(registry.register_tool("r1", RunTaskKind::RuntimeCall, std::nullopt).token().is_cancelled());
}

TEST(RunRegistry, BlankRunIdsAreUntrackedAndCancelNothing) {
  ManualClock clock;
  RunRegistry registry(clock);
  for (std::optional<std::string_view> run_id : {std::optional<std::string_view>(), {""}, {" \t\u3000"}}) {
    const auto guard = registry.register_tool(run_id, RunTaskKind::RuntimeCall, std::nullopt);
    EXPECT_EQ(guard.run_id(), std::nullopt);
    EXPECT_EQ(registry.cancel(run_id.value_or("")), CancelCounts{});
    EXPECT_FALSE(guard.token().is_cancelled());
  }
}

TEST(RunRegistry, ReleasedTasksLeaveTheRunButTheCancelIsStillRecorded) {
  ManualClock clock;
  RunRegistry registry(clock);
  auto first = std::make_optional(registry.register_tool("r", RunTaskKind::CoreTool, std::nullopt));
  auto second = std::make_optional(registry.register_tool("r", RunTaskKind::CoreTool, std::nullopt));
  auto moved = std::move(*second);  // a moved-from guard releases nothing
  second.reset();
  first.reset();
  EXPECT_EQ(registry.cancel("r"), CancelCounts{.core_tools = 1});
  EXPECT_TRUE(moved.token().is_cancelled());

  { auto gone = std::move(moved); }
  EXPECT_EQ(registry.cancel("r"), CancelCounts{});
  EXPECT_TRUE(registry.register_tool("r", RunTaskKind::RuntimeCall, std::nullopt).token().is_cancelled());
}

TEST(RunRegistry, CancelWakesEveryWaiterAfterUnlocking) {
  RunRegistry registry;
  auto guard = registry.register_tool("r", RunTaskKind::RuntimeCall, std::nullopt);
  // A task that drops its guard the moment it is cancelled; this would
  // deadlock if the registry woke tokens under its lock.
  std::optional<RunTaskGuard> eager = registry.register_tool("r", RunTaskKind::CoreTool, std::nullopt);
  const auto release_on_cancel = eager->token().on_cancel([&] { eager.reset(); });

  std::atomic<int> woken = 0;
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] { woken += guard.token().wait_for(10s); });
  }
  std::this_thread::sleep_for(20ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(registry.cancel("r"), (CancelCounts{.runtime_calls = 1, .core_tools = 1}));
  waiters.clear();
  EXPECT_EQ(woken, 3);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(eager.has_value());
  EXPECT_TRUE(guard.token().wait_for(0ms));
}

// A clock that fails on demand: the one step that can fail while the registry's lock is held.
class FailingClock final : public Clock {
 public:
  time_point now() const override {
    if (failing) throw std::runtime_error("clock failure expected by the test");
    return inner.now();
  }
  ManualClock inner;
  bool failing = false;
};

TEST(RunRegistry, AFailureUnderTheLockPoisonsEveryLaterOperation) {
  FailingClock clock;
  RunRegistry registry(clock);
  auto tracked = std::make_optional(registry.register_tool("r", RunTaskKind::RuntimeCall, std::nullopt));
  clock.failing = true;
  EXPECT_EQ(registry.cancel("r"), CancelCounts{});
  clock.failing = false;

  EXPECT_EQ(registry.cancel("r"), CancelCounts{});
  EXPECT_FALSE(tracked->token().is_cancelled());
  EXPECT_EQ(registry.register_tool("r", RunTaskKind::RuntimeCall, std::nullopt).run_id(), std::nullopt);
  tracked.reset();
}

}  // namespace
}  // namespace run_registry
