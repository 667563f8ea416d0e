#include "runtime/runtime_sidecar.h"

#include <csignal>
#include <future>

#include "runtime/sidecar_support.h"

namespace {

using namespace sidecar_support;
using fake_runtime::eventually;
using mcp_client::McpConnection;
using runtime_sidecar::backoff_delay;
using runtime_sidecar::default_tool_timeout;
using runtime_sidecar::Duration;
using runtime_sidecar::SidecarSnapshot;

bool phase_is(SidecarManager& manager, SidecarPhase phase) {
  return eventually([&] { return manager.snapshot().phase == phase; });
}

TEST(SidecarSupervisor, StartsIdleAndBacksOffByDoubling) {
  const auto manager = SidecarManager::create([] { return fail("unused"); });
  EXPECT_EQ(manager->snapshot(), SidecarSnapshot{});
  EXPECT_EQ(manager->snapshot().phase, SidecarPhase::Idle);
  EXPECT_FALSE(manager->cached_tools());

  const SidecarConfig defaults;
  const std::pair<std::uint32_t, Duration> delays[] = {{0, 500ms}, {1, 500ms},       {2, 1s},  {3, 2s},
                                                       {4, 4s},    {5, 8s},          {6, 16s}, {7, 30s},
                                                       {17, 30s},  {UINT32_MAX, 30s}};
  for (const auto& [streak, delay] : delays)
    EXPECT_EQ(backoff_delay(streak, defaults), delay) << "streak " << streak;
  // The exponent stops at 16 and the doubling saturates instead of overflowing.
  const SidecarConfig huge{.restart_base_delay = 1h, .restart_max_delay = Duration::max()};
  EXPECT_EQ(backoff_delay(100, huge), 65536 * Duration(1h));
  const SidecarConfig vast{.restart_base_delay = Duration::max() / 4, .restart_max_delay = Duration::max()};
  EXPECT_EQ(backoff_delay(3, vast), Duration::max() / 4 * 4);
  EXPECT_EQ(backoff_delay(4, vast), Duration::max());

  for (const auto& [name, timeout] :
       std::initializer_list<std::pair<std::string_view, Duration>>{{"execute_raw_jsx", 60s},
                                                                    {"analyze_audio", 150s},
                                                                    {"render_comp", 600s},
                                                                    {"Render_Comp", 30s},
                                                                    {"x", 30s}})
    EXPECT_EQ(default_tool_timeout(name), timeout) << name;
}

// A runtime that never starts, counting its launches.
Launcher failing_launcher(std::atomic<int>& launches) {
  return [&launches]() -> Result<std::shared_ptr<McpConnection>> {
    ++launches;
    return fail("no runtime here");
  };
}

TEST(SidecarSupervisor, ReadinessWaitsStepThroughTheBackoffOfFailedStarts) {
  std::atomic<int> launches = 0;
  const auto manager = SidecarManager::create(failing_launcher(launches), test_config());
  const Stopped stop(manager);

  // Each wait cuts the pending backoff short, sees the next start fail and
  // reports it; the delays grow from one minute to the cap of eight.
  for (const std::uint64_t retry_ms : {60'000, 120'000, 240'000, 480'000, 480'000}) {
    const auto ready = manager->connection(60s);
    ASSERT_FALSE(ready);
    EXPECT_EQ(ready.error(), "no runtime here");
    const SidecarSnapshot snapshot = manager->snapshot();
    EXPECT_EQ(snapshot.phase, SidecarPhase::Backoff);
    EXPECT_EQ(snapshot.retry_in_ms, retry_ms);
    EXPECT_EQ(snapshot.last_error, "no runtime here");
    EXPECT_EQ(snapshot.failures, snapshot.start_failures);
  }
  EXPECT_EQ(manager->snapshot().start_failures, 5u);
  EXPECT_EQ(launches, 5);
  manager->start_in_background();  // already running: nothing new starts

  // Shutdown wakes the supervisor out of its eight-minute wait.
  manager->shutdown_blocking();
  EXPECT_TRUE(phase_is(*manager, SidecarPhase::Stopped));
  EXPECT_EQ(launches, 5);
  EXPECT_FALSE(manager->snapshot().retry_in_ms);
  const auto after = manager->connection(60s);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "Corvi is shutting down; Corvi Runtime is stopped.");
}

TEST(SidecarSupervisor, StatusReadsNeverCutTheBackoffShort) {
  // A runtime that fails at once, polled for its status: the polls answer at
  // once with the failure and start nothing; a tool call still tries again.
  std::atomic<int> launches = 0;
  const auto manager = SidecarManager::create(failing_launcher(launches), test_config());
  const Stopped stop(manager);
  ASSERT_FALSE(manager->connection(60s));
  ASSERT_EQ(launches, 1);
  for (int poll = 0; poll < 20; ++poll) {
    const Json envelope =
        manager->call_tool({.tool_name = "corvi_runtime_status", .timeout = 4s, .status_read = true});
    EXPECT_EQ(envelope.value("ok", Json()), Json(false)) << envelope.dump();
    EXPECT_NE(envelope.dump().find("no runtime here"), std::string::npos) << envelope.dump();
  }
  EXPECT_EQ(launches, 1);
  EXPECT_EQ(manager->snapshot().phase, SidecarPhase::Backoff);
  const Json call = manager->call_tool({.tool_name = "echo", .timeout = 4s});
  EXPECT_EQ(call.value("ok", Json()), Json(false));
  EXPECT_EQ(launches, 2);
}

TEST(SidecarSupervisor, ASlowStartingRuntimeGetsLongerEachTimeUntilItIsReady) {
  // The shell runtime answers the handshake after a second; the first limit
  // is a fifth of that and doubles with each start that was still loading.
  SidecarConfig config = test_config();
  config.handshake_timeout = 200ms;
  config.handshake_timeout_max = 1min;
  config.restart_base_delay = 10ms;
  config.restart_max_delay = 10ms;
  const auto manager = SidecarManager::create(
      [] {
        return McpConnection::spawn({.program = "/bin/sh",
                                     .args = {"-c",
                                              R"(read -r l; sleep 1
printf '%s\n' '{"id":1,"jsonrpc":"2.0","result":{"protocolVersion":"2025-06-18","serverInfo":{"name":"sh","version":"1"}}}'
read -r l; sleep 60)"},
                                     .label = "slow runtime"});
      },
      config);
  const Stopped stop(manager);
  manager->start_in_background();
  ASSERT_TRUE(eventually([&] { return manager->snapshot().phase == SidecarPhase::Running; }, 60s))
      << manager->snapshot().last_error.value_or("");
  EXPECT_GE(manager->snapshot().start_failures, 1u);
  EXPECT_EQ(manager->snapshot().starts, 1u);
}

TEST(SidecarSupervisor, ARuntimeThatHangsIsStoppedAndStartedAgain) {
  // Stopped, or spinning: a call written to it waits unread and ends naming
  // the hang; with nothing asked of it, the pings it leaves unread show the
  // hang. Either way a new runtime starts.
  SKIP_WITHOUT_FAKE_RUNTIME();
  SidecarConfig config = test_config();
  config.stall_limit = 300ms;
  config.liveness_interval = 20ms;
  config.ping = {.interval = 50ms, .answer_limit = 300ms};
  config.restart_base_delay = 10ms;
  config.restart_max_delay = 10ms;
  const auto manager = SidecarManager::create(fake_launcher(), config);
  const Stopped stop(manager);
  for (const bool asked : {true, false}) {
    for (const std::string how : {"stopped", "busy"}) {
      SCOPED_TRACE(how + (asked ? " and asked" : " while idle"));
      pid_t pid = 0;
      {
        // Not held past this: a held connection keeps its child's process entry.
        const auto connection = manager->connection(60s);
        ASSERT_TRUE(connection) << connection.error();
        pid = static_cast<pid_t>(*(*connection)->pid());
        if (how == "stopped")
          ASSERT_EQ(::kill(pid, SIGSTOP), 0);
        else
          ASSERT_TRUE((*connection)->notify("test/busy", Json()));
      }
      if (asked) {
        const Json envelope = manager->call_tool({.tool_name = "echo", .timeout = 60s});
        EXPECT_EQ(envelope.value("ok", Json()), Json(false));
        EXPECT_NE(envelope.dump().find("Corvi Runtime stopped responding"), std::string::npos)
            << envelope.dump();
      }
      ASSERT_TRUE(eventually([&] {
        const SidecarSnapshot snapshot = manager->snapshot();
        return snapshot.phase == SidecarPhase::Running && snapshot.pid &&
               static_cast<pid_t>(*snapshot.pid) != pid;
      }));
      EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) == -1; }));
    }
  }
}

// A runtime made of a shell: it logs a line, completes the handshake, then
// exits after the given seconds.
Launcher short_lived_runtime(std::vector<std::string> run_seconds) {
  auto runs = std::make_shared<std::vector<std::string>>(std::move(run_seconds));
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  return [runs, next] {
    const std::string seconds = runs->at(std::min(next->fetch_add(1), runs->size() - 1));
    auto connection = McpConnection::spawn({.program = "/bin/sh",
                                            .args = {"-c",
                                                     R"(echo "shell runtime up" >&2; read -r l
printf '%s\n' '{"id":1,"jsonrpc":"2.0","result":{"protocolVersion":"2025-06-18","serverInfo":{"name":"sh","version":"1.2.3"}}}'
read -r l; sleep "$1")",
                                                     "sh", seconds},
                                            .label = "shell runtime"});
    // The launch returns once the child's line is read (the child waits for
    // its first request meanwhile), so its close always names that line.
    if (connection) eventually([&] { return !(*connection)->recent_stderr().empty(); });
    return connection;
  };
}

TEST(SidecarSupervisor, RestartsClosedChildrenAndResetsTheStreakAfterAStableRun) {
  SidecarConfig config = test_config();
  config.stable_run = 3s;
  const auto manager = SidecarManager::create(short_lived_runtime({"0.2", "0.2", "3.5"}), config);
  const Stopped stop(manager);

  for (const std::uint64_t retry_ms : {60'000, 120'000, 60'000}) {
    const std::uint64_t closes = manager->snapshot().failures;
    ASSERT_TRUE(manager->connection(60s));
    ASSERT_TRUE(eventually([&] { return manager->snapshot().failures == closes + 1; }));
    ASSERT_TRUE(phase_is(*manager, SidecarPhase::Backoff));
    const SidecarSnapshot snapshot = manager->snapshot();
    EXPECT_EQ(snapshot.retry_in_ms, retry_ms);
    EXPECT_FALSE(snapshot.pid);
    // What the last running child said is kept.
    EXPECT_EQ(snapshot.server_version, "1.2.3");
    EXPECT_EQ(snapshot.protocol_version, "2025-06-18");
    EXPECT_THAT(*snapshot.last_error,
                testing::AnyOf("Corvi Runtime exited (exit status: 0). Last runtime log: shell runtime up",
                               "Corvi Runtime closed its stdout. Last runtime log: shell runtime up"));
    EXPECT_EQ(snapshot.start_failures, 0u);
    EXPECT_FALSE(manager->live_connection());
    EXPECT_FALSE(manager->cached_tools());
  }
  EXPECT_EQ(manager->snapshot().starts, 3u);
}

TEST(SidecarSupervisor, FailedHandshakeNamesTheLastRuntimeLogLine) {
  SKIP_WITHOUT_FAKE_RUNTIME();
  SidecarConfig config = test_config();
  config.handshake_timeout = 300ms;
  // The launch returns once the child has logged, so the line is there when the handshake fails.
  const Launcher launcher =
      fake_launcher({{"startupStderr", {"booting fake"}}, {"silentMethods", {"initialize"}}});
  const auto manager = SidecarManager::create(
      [&]() -> Result<std::shared_ptr<McpConnection>> {
        auto connection = launcher();
        if (connection) eventually([&] { return !(*connection)->recent_stderr().empty(); });
        return connection;
      },
      config);
  const Stopped stop(manager);
  const auto ready = manager->connection(60s);
  ASSERT_FALSE(ready);
  EXPECT_EQ(
      ready.error(),
      "Corvi Runtime failed its MCP handshake: Corvi Runtime did not answer initialize within 300 ms. Last "
      "runtime log: booting fake");
  EXPECT_EQ(manager->snapshot().failures, 1u);
}

TEST(SidecarSupervisor, ReadinessWaitRunsOutNamingTheLastError) {
  Gate gate;
  const auto manager = SidecarManager::create(gate.launcher(), test_config());
  const Stopped stop(manager);
  gate.answer(fail("first failure"));
  const auto first = manager->connection(60s);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "first failure");

  // The next start hangs in the launcher past the wait's 1.2 s.
  const auto second = manager->connection(1200ms);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Corvi Runtime did not become ready within 1 s. Last error: first failure");
  EXPECT_EQ(manager->snapshot().phase, SidecarPhase::Starting);
  gate.answer(fail("second failure"));
}

TEST(SidecarSupervisor, ShutdownStopsARunningChildWithoutCountingAFailure) {
  SKIP_WITHOUT_FAKE_RUNTIME();
  SidecarConfig config = test_config();
  config.shutdown_grace = 200ms;
  // This child ignores its closed input, so the shutdown kills it.
  const auto manager =
      SidecarManager::create(fake_launcher({{"ignoreStdinClose", true}}, {.kill_grace = 1h}), config);
  const auto ready = manager->connection(60s);
  ASSERT_TRUE(ready) << ready.error();
  const std::shared_ptr<McpConnection>& connection = *ready;
  const SidecarSnapshot running = manager->snapshot();
  EXPECT_EQ(running.phase, SidecarPhase::Running);
  EXPECT_EQ(running.pid, connection->pid());
  EXPECT_EQ(running.server_version, "9.8.7");
  EXPECT_EQ(running.protocol_version, "2025-06-18");
  EXPECT_EQ(running.starts, 1u);

  manager->shutdown_blocking();
  EXPECT_TRUE(phase_is(*manager, SidecarPhase::Stopped));
  EXPECT_TRUE(connection->is_closed());
  EXPECT_EQ(manager->snapshot().failures, 0u);
  EXPECT_FALSE(manager->snapshot().pid);
  EXPECT_FALSE(manager->list_tools());
}

TEST(SidecarSupervisor, ShutdownWaitsForAStartUnderWayAndStopsItsChild) {
  SKIP_WITHOUT_FAKE_RUNTIME();
  Gate gate;
  const auto manager = SidecarManager::create(gate.launcher(), test_config());
  manager->start_in_background();
  ASSERT_TRUE(gate.wait_entered(1));
  // The exit's stop comes while a launch is under way: it returns only once
  // the supervisor has stopped and the child it launched has ended, so
  // nothing of the start outlives the exit (the child is still loading).
  auto stopped = std::async(std::launch::async, [&] { manager->shutdown_blocking(); });
  EXPECT_NE(stopped.wait_for(100ms), std::future_status::ready);

  auto child = McpConnection::spawn(fake_runtime::launch());
  ASSERT_TRUE(child) << child.error();
  const std::shared_ptr<McpConnection>& connection = *child;
  gate.answer(connection);
  stopped.get();
  EXPECT_EQ(manager->snapshot().phase, SidecarPhase::Stopped);
  EXPECT_TRUE(connection->is_closed());
  // Stopped before its handshake: neither a start nor a failure.
  EXPECT_EQ(manager->snapshot().starts, 0u);
  EXPECT_EQ(manager->snapshot().failures, 0u);
}

// The "tools/list" requests the fake received.
std::vector<Json> list_requests(McpConnection& connection) {
  return fake_runtime::received(connection, "tools/list");
}

TEST(SidecarToolListing, AsksOncePerConnectionPageByPage) {
  SKIP_WITHOUT_FAKE_RUNTIME();
  Json tools = Json::array();
  for (int i = 0; i < 7; ++i)
    tools.push_back({{"name", fmt::format("tool_{}", i)}});
  const auto manager =
      SidecarManager::create(fake_launcher({{"tools", tools}, {"pageSize", 3}}), test_config());
  const Stopped stop(manager);
  ASSERT_TRUE(manager->connection(60s));
  EXPECT_FALSE(manager->cached_tools());

  // Two listings at once make one series of pages and share its list.
  auto first = std::async(std::launch::async, [&] { return manager->list_tools(); });
  auto second = std::async(std::launch::async, [&] { return manager->list_tools(); });
  const auto a = first.get(), b = second.get();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(*a, *b);
  ASSERT_EQ((*a)->size(), 7u);
  EXPECT_EQ((*a)->at(6).at("name"), "tool_6");
  EXPECT_EQ(manager->list_tools(), *a);
  EXPECT_EQ(manager->cached_tools(), *a);

  auto connection = manager->live_connection();
  ASSERT_TRUE(connection);
  const auto requests = list_requests(*connection);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].at("params"), Json::object());
  EXPECT_EQ(requests[1].at("params"), (Json{{"cursor", "p1"}}));
  EXPECT_EQ(requests[2].at("params"), (Json{{"cursor", "p2"}}));

  // A new child is asked again.
  ASSERT_TRUE(connection->notify("test/exit", Json{{"code", 0}}));
  ASSERT_TRUE(connection->wait_closed_until(std::chrono::steady_clock::now() + 60s));
  ASSERT_TRUE(eventually([&] { return manager->snapshot().phase == SidecarPhase::Backoff; }));
  EXPECT_FALSE(manager->cached_tools());
  const auto again = manager->list_tools();
  ASSERT_TRUE(again) << again.error();
  EXPECT_NE(*again, *a);
  EXPECT_EQ((*again)->size(), 7u);
}

TEST(SidecarToolListing, FailedPageLeavesNothingCached) {
  SKIP_WITHOUT_FAKE_RUNTIME();
  const auto manager =
      SidecarManager::create(fake_launcher({{"pageSize", 1}, {"failPage", 3}}), test_config());
  const Stopped stop(manager);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto listed = manager->list_tools();
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(),
              "Corvi Runtime returned JSON-RPC error -32603: MCP error -32603: page 3 failed");
    EXPECT_FALSE(manager->cached_tools());
  }
  const auto requests = list_requests(*manager->live_connection());
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[3].at("params"), Json::object());  // the second listing starts over
}

TEST(SidecarToolListing, EndsOnAMissingCursorOrAfterFiftyPages) {
  SKIP_WITHOUT_FAKE_RUNTIME();
  const Json tool = {{"name", "a"}};
  struct Case {
    std::string_view name;
    Json script;
    std::size_t requests, tools;
  };
  const Case cases[] = {
      {"empty", {{"pages", {Json::object()}}}, 1, 0},
      {"empty cursor", {{"pages", {{{"tools", {tool}}, {"nextCursor", ""}}}}}, 1, 1},
      {"null cursor", {{"pages", {{{"tools", {tool}}, {"nextCursor", nullptr}}}}}, 1, 1},
      {"number cursor", {{"pages", {{{"tools", {tool, tool}}, {"nextCursor", 2}}}}}, 1, 2},
      {"tools not a list", {{"pages", {{{"tools", tool}}}}}, 1, 0},
      {"endless", {{"tools", {tool}}, {"endlessPages", true}}, 50, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto connection = McpConnection::spawn(fake_runtime::launch(c.script));
    ASSERT_TRUE(connection) << connection.error();
    ASSERT_TRUE((*connection)->initialize("0.10.0", 60s));
    const auto listed = (*connection)->list_tools(60s);
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_EQ((*listed)->size(), c.tools);
    EXPECT_EQ((*connection)->list_tools(60s), *listed);
    EXPECT_EQ(list_requests(**connection).size(), c.requests);
  }
}

}  // namespace
