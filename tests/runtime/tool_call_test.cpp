/*
 * Checks what a tool call gives back to its caller: a JSON envelope, whether the tool answered,
 * the runtime refused, or the request was not sent. Most tests run the fake runtime as a child
 * process and read back over the live connection which messages it received, so the child must
 * still be running at that point. Cancels take another path, through the shared run registry by
 * run id. The outcomes checked follow one rule: `not_started` when nothing was sent, `unknown`
 * when a request was sent and no answer confirmed it.
 */
#include <atomic>
#include <thread>

#include "common/run_registry.h"
#include "common/text.h"
#include "runtime/runtime_sidecar.h"
#include "runtime/sidecar_support.h"

namespace {

using namespace sidecar_support;
using fake_runtime::eventually;
using mcp_client::McpConnection;
using runtime_sidecar::ToolCallRequest;

// A run id no other test uses.
std::string fresh_run_id() {
  static std::atomic<int> next = 0;
  // The process id keeps apart test processes running at the same time, the counter the tests
  // within one: process 4242 gets tool-call-test-4242-0, then -1. Ids must be new because the
  // registry remembers a cancel, and a later call under a cancelled id is refused before it is
  // sent.
  return fmt::format("tool-call-test-{}-{}", ::getpid(), next++);
}

std::string code_of(const Json& envelope) {
  return envelope.at("error").at("code").get<std::string>();
}

std::string outcome_of(const Json& envelope) {
  return envelope.at("execution").at("outcome").get<std::string>();
}

// Cancels `run_id` once the fake has begun sleeping.
std::jthread cancel_when_sleeping(SidecarManager& manager, std::string run_id) {
  // The thread refers to the manager but owns its copy of the id. The returned jthread joins when
  // destroyed, so callers keep it in a variable declared after the manager.
  return std::jthread([&manager, run_id = std::move(run_id)] {
    // Waiting for the fake's log line puts the cancel after the request has arrived; an earlier
    // one would end as CANCELLED_NOT_STARTED. The connection is null while the runtime still
    // starts. If the wait runs out, the cancel follows all the same, so the test fails without
    // sleeping on.
    EXPECT_TRUE(eventually([&] {
      const auto connection = manager.live_connection();
      return connection && std::ranges::any_of(connection->recent_stderr(), [](const std::string& line) {
               return line.starts_with("sleep started");
             });
    }));
    run_registry::RUN_REGISTRY().cancel(run_id);
  });
}

TEST(RuntimeToolCall, BlankNameIsRefusedWithoutTheRuntime) {
  std::atomic<int> launches = 0;
  const auto manager = SidecarManager::create([&]() -> Result<std::shared_ptr<McpConnection>> {
    ++launches;
    return fail("unused");
  });
  // A tab and spaces trim to nothing, and the check comes before the runtime is touched: no launch
  // is counted and the manager stays idle, which is why this test needs no `Stopped`.
  const Json envelope = manager->call_tool({.tool_name = " \t "});
  EXPECT_EQ(code_of(envelope), "INVALID_TOOL_ARGUMENTS");
  EXPECT_EQ(envelope.at("toolName"), "");
  EXPECT_EQ(envelope.at("error").at("message"), "The tool name is empty.");
  EXPECT_EQ(envelope.at("error").at("hint"), "Call a tool from the tools/list registry.");
  EXPECT_EQ(envelope.at("error").at("classification"), "fatal");
  EXPECT_EQ(outcome_of(envelope), "not_started");
  EXPECT_EQ(launches, 0);
  EXPECT_EQ(manager->snapshot().phase, SidecarPhase::Idle);
}

TEST(RuntimeToolCall, RuntimeThatIsNotThereAnswersNotStarted) {
  {
    const auto manager = SidecarManager::create([] { return fail("no runtime here"); }, test_config());
    const Stopped stop(manager);
    const Json envelope = manager->call_tool({.tool_name = "get_project_info"});
    EXPECT_EQ(code_of(envelope), "RUNTIME_UNAVAILABLE");
    EXPECT_EQ(envelope.at("error").at("message"), "Corvi Runtime is unavailable: no runtime here");
    EXPECT_EQ(envelope.at("error").at("classification"), "recoverable");
    EXPECT_EQ(outcome_of(envelope), "not_started");
  }
  {
    // The wait for the runtime is the shorter of the ready time-out and the deadline.
    Gate gate;
    SidecarConfig config = test_config();
    // With 300 ms here and ten minutes on the call, the ready time-out ends the wait. The message
    // counts whole seconds, so 300 ms reads as 0 s, and it names no last error because no start
    // has failed yet.
    config.ready_timeout = 300ms;
    const auto manager = SidecarManager::create(gate.launcher(), config);
    const Stopped stop(manager);
    const Json envelope = manager->call_tool({.tool_name = "get_project_info", .timeout = 10min});
    EXPECT_EQ(envelope.at("error").at("message"),
              "Corvi Runtime is unavailable: Corvi Runtime did not become ready within 0 s.");
    EXPECT_EQ(outcome_of(envelope), "not_started");
    EXPECT_GE(envelope.at("execution").at("durationMs").get<std::uint64_t>(), 300u);
    // The supervisor still sits in the launcher. Without this answer, `stop` would wait for a
    // start that cannot end.
    gate.answer(fail("released"));
  }
}

TEST(RuntimeToolCall, CancelledRunIsNotStarted) {
  SKIP_WITHOUT_FAKE_RUNTIME();
  const auto manager = SidecarManager::create(fake_launcher(), test_config());
  const Stopped stop(manager);
  // Connecting first rules out a missing runtime as the reason for `not_started`, and gives the
  // last check a connection to read.
  ASSERT_TRUE(manager->connection(60s));
  const std::string run_id = fresh_run_id();
  run_registry::RUN_REGISTRY().cancel(run_id);

  const Json envelope = manager->call_tool({.tool_name = "echo", .run_id = " " + run_id + " "});
  EXPECT_EQ(code_of(envelope), "CANCELLED_NOT_STARTED");
  EXPECT_EQ(envelope.at("error").at("message"),
            "The run was cancelled; this tool call was not sent to After Effects.");
  EXPECT_EQ(envelope.at("error").at("classification"), "recoverable");
  EXPECT_EQ(outcome_of(envelope), "not_started");
  EXPECT_TRUE(fake_runtime::received(*manager->live_connection(), "tools/call").empty());
}

TEST(RuntimeToolCall, SendsTheTrimmedNameArgumentsAndMeta) {
  SKIP_WITHOUT_FAKE_RUNTIME();
  const auto manager = SidecarManager::create(fake_launcher(), test_config());
  const Stopped stop(manager);
  struct Case {
    std::string_view name;
    ToolCallRequest request;
    Json arguments;
    Json meta;  // null: no _meta sent
  };
  const std::string long_id(201, 'a');
  // Names, keys and run ids are trimmed, and blank ids and keys are left out of `_meta`; so is a
  // tool use id with a dot. Read roots differ: an empty list is sent as an empty list, since it is
  // not the same as no list. Time-outs go as milliseconds, 45 s as 45000. When nothing remains,
  // `_meta` itself is absent.
  const Case cases[] = {
      {"nothing to send", {.tool_name = " echo\n"}, Json::object(), nullptr},
      {"every key",
       {.tool_name = "echo",
        .arguments = {{"a", 1}},
        .read_roots = std::vector<std::string>{"/p", "/q"},
        .timeout = 45s,
        .idempotency_key = " key-1 ",
        .run_id = " run-1 ",
        .tool_use_id = "toolu_01-A"},
       {{"a", 1}},
       {{"corvi/idempotencyKey", "key-1"},
        {"corvi/readRoots", {"/p", "/q"}},
        {"corvi/runId", "run-1"},
        {"corvi/timeoutMs", 45000},
        {"corvi/toolUseId", "toolu_01-A"}}},
      {"blank or invalid values",
       {.tool_name = "echo",
        .read_roots = std::vector<std::string>{},
        .timeout = 1500ms,
        .idempotency_key = "  ",
        .run_id = "",
        .tool_use_id = "toolu.01"},
       Json::object(),
       {{"corvi/readRoots", Json::array()}, {"corvi/timeoutMs", 1500}}},
      {"tool use id too long", {.tool_name = "echo", .tool_use_id = long_id}, Json::object(), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json envelope = manager->call_tool(c.request);
    ASSERT_EQ(envelope.at("ok"), true) << envelope;
    EXPECT_EQ(envelope.at("toolName"), "echo");
    EXPECT_TRUE(json_policy::same(envelope.at("data").at("arguments"), c.arguments));
    EXPECT_TRUE(json_policy::same(envelope.at("data").at("meta"), c.meta)) << envelope.at("data").at("meta");
  }
  // Arguments that are no object go as they are (and the SDK refuses them).
  manager->call_tool({.tool_name = "echo", .arguments = Json::array({1, 2})});

  // The requests as written, keys in byte order.
  const auto calls = fake_runtime::journal(*manager->live_connection());
  EXPECT_TRUE(std::ranges::any_of(calls, [](const std::string& line) {
    return line.ends_with(R"("params":{"arguments":[1,2],"name":"echo"}})");
  }));
  const auto every_key =
      std::ranges::find_if(calls, [](const std::string& line) { return line.contains("key-1"); });
  ASSERT_NE(every_key, calls.end());
  // The compared text begins after the request id, which depends on how many calls came before.
  // Byte order puts `_meta` first, as the underscore (0x5F) sorts before the lowercase letters
  // (from 0x61).
  EXPECT_THAT(
      *every_key,
      testing::EndsWith(R"(,"jsonrpc":"2.0","method":"tools/call","params":{"_meta":{"corvi/idempotencyKey":)"
                        R"("key-1","corvi/readRoots":["/p","/q"],"corvi/runId":"run-1","corvi/timeoutMs":)"
                        R"(45000,"corvi/toolUseId":"toolu_01-A"},"arguments":{"a":1},"name":"echo"}})"));
}

TEST(RuntimeToolCall, RuntimeFailuresBecomeEnvelopes) {
  SKIP_WITHOUT_FAKE_RUNTIME();
  const auto manager = SidecarManager::create(fake_launcher(), test_config());
  const Stopped stop(manager);
  struct Case {
    ToolCallRequest request;
    std::string_view code;
    std::string_view message;
  };
  // Three ways to fail: the runtime does not know the tool, it answers with another JSON-RPC
  // error, or it answers with a result marked `isError`. In the last case the result's text
  // becomes the message, trimmed from " boom " to "boom".
  const Case cases[] = {
      {{.tool_name = "nope"},
       "UNKNOWN_TOOL",
       "Corvi Runtime rejected the call: MCP error -32602: Unknown tool: nope"},
      {{.tool_name = "rpc_error", .arguments = {{"code", -32001}, {"message", "busy"}, {"data", {{"q", 2}}}}},
       "RUNTIME_RPC_ERROR",
       "Corvi Runtime rejected the call: MCP error -32001: busy"},
      {{.tool_name = "result",
        .arguments = {{"result",
                       {{"content", {{{"type", "text"}, {"text", " boom "}}}}, {"isError", true}}}}},
       "TOOL_INTERNAL_ERROR",
       "boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const Json envelope = manager->call_tool(c.request);
    EXPECT_EQ(code_of(envelope), c.code);
    EXPECT_EQ(envelope.at("error").at("message"), c.message);
    EXPECT_EQ(envelope.at("toolName"), c.request.tool_name);
  }
  EXPECT_EQ(manager->call_tool(cases[1].request).at("error").at("details").at("rpcData"), (Json{{"q", 2}}));

  // The runtime ends while the call waits: the outcome is unknown.
  const Json gone = manager->call_tool({.tool_name = "exit", .arguments = {{"code", 4}}});
  // The same code as for a runtime that could not start, so a caller must look at the outcome:
  // this request was sent, and the tool may have acted before the process ended.
  EXPECT_EQ(code_of(gone), "RUNTIME_UNAVAILABLE");
  EXPECT_EQ(outcome_of(gone), "unknown");
  EXPECT_EQ(gone.at("error").at("classification"), "unknown_outcome");
  EXPECT_THAT(gone.at("error").at("message").get<std::string>(),
              testing::AnyOf("Corvi Runtime is unavailable: Corvi Runtime exited (exit status: 4).",
                             "Corvi Runtime is unavailable: Corvi Runtime closed its stdout."));
}

// The "notifications/cancelled" the fake received.
std::vector<Json> cancellations(SidecarManager& manager) {
  return fake_runtime::received(*manager.live_connection(), "notifications/cancelled");
}

TEST(RuntimeToolCall, UserCancelWaitsTheGraceForALateReply) {
  SKIP_WITHOUT_FAKE_RUNTIME();
  {
    // The runtime obeys the cancel and never answers.
    SidecarConfig config = test_config();
    config.cancel_grace = 100ms;
    const auto manager = SidecarManager::create(fake_launcher(), config);
    const Stopped stop(manager);
    const std::string run_id = fresh_run_id();
    const auto canceller = cancel_when_sleeping(*manager, run_id);
    const Json envelope =
        manager->call_tool({.tool_name = "sleep", .arguments = {{"ms", 600'000}}, .run_id = run_id});
    EXPECT_EQ(code_of(envelope), "CANCELLED");
    EXPECT_EQ(envelope.at("error").at("message"),
              "The tool call was cancelled before Corvi Runtime confirmed its outcome.");
    EXPECT_EQ(outcome_of(envelope), "unknown");
    const auto notices = cancellations(*manager);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].at("params").at("reason"), "cancelled by user");
    EXPECT_EQ(notices[0].at("params").at("requestId"), 2);  // after the handshake's 1
  }
  {
    // The runtime finishes anyway, within the grace: its answer stands.
    const auto manager = SidecarManager::create(fake_launcher({{"ignoreCancel", true}}), test_config());
    const Stopped stop(manager);
    const std::string run_id = fresh_run_id();
    const auto canceller = cancel_when_sleeping(*manager, run_id);
    const Json envelope =
        manager->call_tool({.tool_name = "sleep", .arguments = {{"ms", 2000}}, .run_id = run_id});
    // The sleep takes 2 s and the grace is 60 s, so the answer arrives in time and is returned as
    // a plain success. The notice counted below shows that the cancel did go out.
    EXPECT_EQ(envelope.at("ok"), true) << envelope;
    EXPECT_EQ(cancellations(*manager).size(), 1u);
  }
}

TEST(RuntimeToolCall, DesktopDeadlineWaitsTheGraceThenReportsAnUnknownOutcome) {
  SKIP_WITHOUT_FAKE_RUNTIME();
  {
    SidecarConfig config = test_config();
    // The call's 100 ms and this 50 ms make the 150 ms deadline. The cancel notice goes out then,
    // and 100 ms more are left for a late answer, so the call returns after at least 250 ms.
    config.deadline_grace = 50ms;
    config.expiry_grace = 100ms;
    const auto manager = SidecarManager::create(fake_launcher({{"ignoreCancel", true}}), config);
    const Stopped stop(manager);
    // The deadline also limits the wait for the runtime; starting it beforehand keeps a slow start
    // from using up the 100 ms.
    ASSERT_TRUE(manager->connection(60s));
    const Json envelope =
        manager->call_tool({.tool_name = "sleep", .arguments = {{"ms", 600'000}}, .timeout = 100ms});
    EXPECT_EQ(code_of(envelope), "AE_OUTCOME_UNKNOWN");
    EXPECT_EQ(envelope.at("error").at("message"), "Corvi Runtime did not answer within 150 ms.");
    EXPECT_TRUE(json_policy::same(envelope.at("error").at("details"),
                                  Json{{"deadlineMs", 150}, {"source", "corvi-desktop"}}));
    EXPECT_EQ(outcome_of(envelope), "unknown");
    EXPECT_GE(envelope.at("execution").at("durationMs").get<std::uint64_t>(), 250u);
    const auto notices = cancellations(*manager);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].at("params").at("reason"), "desktop deadline exceeded");
  }
  {
    SidecarConfig config = test_config();
    // The deadline passes at 150 ms, but the 60 s expiry grace stays in place, so the answer at
    // about 500 ms is still accepted.
    config.deadline_grace = 50ms;
    const auto manager = SidecarManager::create(fake_launcher({{"ignoreCancel", true}}), config);
    const Stopped stop(manager);
    ASSERT_TRUE(manager->connection(60s));
    const Json envelope =
        manager->call_tool({.tool_name = "sleep", .arguments = {{"ms", 500}}, .timeout = 100ms});
    EXPECT_EQ(envelope.at("ok"), true) << envelope;
    EXPECT_EQ(cancellations(*manager).size(), 1u);
  }
}

}  // namespace
