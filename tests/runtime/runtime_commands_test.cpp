// The runtime commands' own logic: time limits, answers, the open-project
// reading, the probe's answer, status merging, the internal-tool gate and run
// cancellation, the last three against the fake runtime.
#include <thread>

#include <gmock/gmock.h>

#include "runtime/agent_tools.h"
#include "runtime/open_project.h"
#include "runtime/runtime_probe.h"
#include "runtime/runtime_status.h"
#include "runtime/sidecar_support.h"

namespace {

using namespace sidecar_support;
using namespace std::chrono_literals;

Json ok_envelope(Json data) {
  return {{"ok", true}, {"data", std::move(data)}};
}
// The message "m" and the summary "s" are fillers, so a readable text in a result must have been
// chosen from the code, not copied from the envelope.
Json failed_envelope(const char* code) {
  return {{"ok", false}, {"error", {{"code", code}, {"message", "m"}}}, {"summary", "s"}};
}

TEST(AgentTools, TimeoutsAreClampedToOneToNineHundredSeconds) {
  // Finite positive values are clamped and keep their fraction: 0.5 becomes 1 s, 2.5 stays 2500 ms
  // and 1200 becomes 900 s. Zero, negative and non-finite values are not clamped but give no
  // timeout at all, the same as an absent one.
  const struct {
    std::optional<double> seconds;
    std::optional<runtime_sidecar::Duration> expected;
  } cases[] = {
      {0.5, 1s},
      {2.5, 2500ms},
      {1200, 900s},
      {0, std::nullopt},
      {-3, std::nullopt},
      {NAN, std::nullopt},
      {INFINITY, std::nullopt},
      {std::nullopt, std::nullopt},
  };
  // An absent value is printed as -1 in a failure message.
  for (const auto& [seconds, expected] : cases)
    EXPECT_EQ(agent_tools::timeout_from_seconds(seconds), expected) << seconds.value_or(-1);
}

TEST(AgentTools, AnswerOkOnlyForABooleanTrue) {
  EXPECT_EQ(agent_tools::tool_response("t", {{"ok", true}})["ok"], true);
  // The string "true" is not converted, and a missing ok also counts as false.
  EXPECT_EQ(agent_tools::tool_response("t", {{"ok", "true"}})["ok"], false);
  EXPECT_EQ(agent_tools::tool_response("t", Json::object())["ok"], false);
  // The runtime's envelope is kept whole under "result", beside the ok derived from it.
  EXPECT_EQ(agent_tools::tool_response("t", {{"ok", false}})["result"], Json({{"ok", false}}));
}

TEST(AgentTools, RequestsDecodeWithTheReadersErrors) {
  // Only this error text is fixed. For the wrong types below it is enough that decoding fails.
  EXPECT_EQ(agent_tools::decode_request(Json::object()).error(), "missing field `toolName`");
  EXPECT_FALSE(agent_tools::decode_request({{"toolName", 5}}));
  EXPECT_FALSE(agent_tools::decode_request({{"toolName", "x"}, {"timeoutSeconds", "10"}}));
  // A null timeout counts as absent, an unknown key is ignored, and missing arguments become null
  // instead of an error.
  const auto decoded =
      agent_tools::decode_request({{"toolName", "x"}, {"timeoutSeconds", nullptr}, {"other", 1}});
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->arguments.is_null());
  EXPECT_FALSE(decoded->timeout_seconds);
}

TEST(OpenProject, MemoryProjectIsTheDataOrOneMessage) {
  const Json named = {{"projectName", "Spot"}, {"projectPath", "/p/Spot.aep"}, {"isSaved", true}};
  // A second reading, the runtime status, which decides only when the envelope's own error code
  // does not settle the matter.
  const Json disconnected = ok_envelope({{"panelConnected", false}});
  // A known error code picks the message directly. For "OTHER" the status decides: a disconnected
  // panel gives "AE connection unavailable", a connected one the general message. Successful data
  // is checked too: the name must not be blank, projectPath must be present even if null, and
  // isSaved, when given, must agree with the path. A null path with isSaved true is refused, and
  // so is a path with isSaved false.
  const struct {
    Json envelope;
    std::optional<Json> status;
    Result<Json> expected;
  } cases[] = {
      {ok_envelope(named), std::nullopt, named},
      {ok_envelope({{"projectName", "Spot"}, {"projectPath", nullptr}}), std::nullopt,
       Json{{"projectName", "Spot"}, {"projectPath", nullptr}}},
      {ok_envelope({{"projectName", "No AE Project"}, {"projectPath", nullptr}}), std::nullopt,
       fail("No active AE project")},
      {failed_envelope("AE_NO_PROJECT"), std::nullopt, fail("No active AE project")},
      {failed_envelope("DEADLINE_EXCEEDED_NOT_STARTED"), std::nullopt, fail("AE project request timed out")},
      {failed_envelope("AE_OUTCOME_UNKNOWN"), std::nullopt, fail("AE project request timed out")},
      {failed_envelope("CEP_PANEL_NOT_CONNECTED"), std::nullopt, fail("AE connection unavailable")},
      {failed_envelope("RUNTIME_UNAVAILABLE"), std::nullopt, fail("AE connection unavailable")},
      {failed_envelope("OTHER"), disconnected, fail("AE connection unavailable")},
      {failed_envelope("OTHER"), ok_envelope({{"panelConnected", true}}),
       fail("Could not read AE project information")},
      {ok_envelope({{"projectName", "  "}, {"projectPath", nullptr}}), std::nullopt,
       fail("Could not read AE project information")},
      {ok_envelope({{"projectName", "Spot"}}), std::nullopt, fail("Could not read AE project information")},
      {ok_envelope({{"projectName", "Spot"}, {"projectPath", nullptr}, {"isSaved", true}}), std::nullopt,
       fail("Could not read AE project information")},
      {ok_envelope({{"projectName", "Spot"}, {"projectPath", "/p/a.aep"}, {"isSaved", false}}), std::nullopt,
       fail("Could not read AE project information")},
  };
  for (const auto& [envelope, status, expected] : cases)
    EXPECT_EQ(open_project::memory_project_result(envelope, status), expected) << envelope;
}

TEST(RuntimeStatus, EnvelopeErrorMessageFallsBackInOrder) {
  // An empty message is still a string, so it wins over the summary. Only a message of another
  // type, such as the number 1 below, is passed over.
  EXPECT_EQ(runtime_status::envelope_error_message({{"error", {{"message", ""}}}, {"summary", "s"}}, "f"),
            "");
  EXPECT_EQ(runtime_status::envelope_error_message({{"error", {{"message", 1}}}, {"summary", "s"}}, "f"),
            "s");
  EXPECT_EQ(runtime_status::envelope_error_message({{"summary", 2}}, "f"), "f");
  // An envelope that is not an object must give the fallback instead of failing on a field lookup.
  EXPECT_EQ(runtime_status::envelope_error_message("text", "f"), "f");
}

TEST(RuntimeProbe, ConnectionAndActiveContextFollowThePanel) {
  const Json ok = {{"ok", true}};
  // This value is changed step by step through the test, so the order of the blocks matters: each
  // one starts from what the previous one left.
  Json status = runtime_status::default_runtime_status_data();

  // The envelope has no message or summary, so the fixed text is used, once as the message and
  // once in the payload.
  const Json refused = runtime_probe::probe_result("probe-ae", "/r", status, {{"ok", false}});
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["message"], "Corvi Runtime is unavailable.");
  EXPECT_EQ(refused["payload"]["connectionStatusError"], "Corvi Runtime is unavailable.");

  // Only a boolean true means connected. The string "true" and the number 1 both leave the
  // connection marked as an error, although the probe itself is ok.
  for (const Json& panel : {Json("true"), Json(1)}) {
    status["panelConnected"] = panel;
    const Json answer = runtime_probe::probe_result("get-active-context", std::nullopt, status, ok);
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["payload"]["connectionStatus"]["isError"], true);
    // Without a panel, neither the context nor an error about it appears, because the connection
    // status already explains the gap.
    EXPECT_FALSE(answer["payload"].contains("activeContext"));
    EXPECT_FALSE(answer["payload"].contains("activeContextError"));
    EXPECT_TRUE(answer["payload"]["serverRoot"].is_null());
  }

  status["panelConnected"] = true;
  // With the panel connected, a project that is not an object counts as not read yet, so an error
  // takes the place of the context.
  for (const Json& project : {Json(nullptr), Json::array()}) {
    status["project"] = project;
    EXPECT_EQ(runtime_probe::probe_result("probe-ae", "/r", status, ok)["payload"]["activeContextError"],
              "Corvi Runtime has not read an After Effects project yet.");
  }
  // An object with a single field is enough for a context. The fields it lacks are written as
  // null, while the empty comp name stays an empty string.
  status["project"] = {{"activeCompName", ""}};
  const Json answer = runtime_probe::probe_result("probe-ae", "/r", status, ok);
  // The exact text fixes the set of fields, their sorted order and the defaults, such as
  // queueDepth 0.
  EXPECT_EQ(answer["payload"]["connectionStatus"]["content"][0]["text"],
            "{\"aeVersion\":null,\"busy\":false,\"connected\":true,\"lastSeenAt\":null,\"message\":\"After "
            "Effects CEP panel is connected to Corvi Runtime.\",\"panelVersion\":null,\"protocol\":null,"
            "\"queueDepth\":0}");
  EXPECT_EQ(
      answer["payload"]["activeContext"]["content"][0]["text"],
      "{\"activeComp\":null,\"activeCompName\":\"\",\"isDirty\":null,\"isSaved\":null,\"numItems\":null,"
      "\"projectDirectory\":null,\"projectName\":null,\"projectPath\":null}");
  // A string is passed through as it is, without the quotes that JSON would add.
  EXPECT_EQ(runtime_probe::mcp_text_result("plain", false)["content"][0]["text"], "plain");
}

// A manager of the fake runtime whose status tool answers `status`.
std::shared_ptr<SidecarManager> status_manager(const Json& status) {
  return SidecarManager::create(fake_launcher({{"answers", {{"corvi_runtime_status", status}}}}),
                                test_config());
}

// Puts the envelope in the structured part of an MCP tool result and leaves the text part empty,
// so it can be read only from there.
Json call_result(const Json& envelope) {
  return {{"structuredContent", envelope}, {"content", Json::array()}};
}

TEST(RuntimeStatus, TheRuntimesAnswerIsMergedWithTheSupervisorsView) {
  SKIP_WITHOUT_FAKE_RUNTIME();
  // expected_base is what should remain once the supervisor's fields are removed. Data that is not
  // an object is replaced by the defaults, while an empty object is kept and not filled in. In the
  // last row the runtime's own runtimeRunning, "theirs", must give way to the supervisor's true.
  const struct {
    Json envelope;
    Json expected_base;
  } cases[] = {
      {{{"ok", true}, {"data", "text"}}, runtime_status::default_runtime_status_data()},
      {{{"ok", true}, {"data", Json::object()}}, Json::object()},
      {{{"ok", true}, {"data", {{"runtimeRunning", "theirs"}, {"panelConnected", true}}}},
       {{"panelConnected", true}}},
  };
  for (const auto& [envelope, expected_base] : cases) {
    const auto manager = status_manager(call_result(envelope));
    const Stopped stop(manager);
    // The status call allows the runtime a few seconds; a busy machine can
    // take longer to start one.
    ASSERT_TRUE(manager->connection(60s));
    auto [status, answer] = runtime_status::runtime_status_value(*manager, true);
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(status["runtimeRunning"], true);
    EXPECT_EQ(status["runtimePhase"], "running");
    EXPECT_EQ(status["runtimeVersion"], "9.8.7");
    // The process id changes with each start, so only its type can be checked.
    EXPECT_TRUE(status["runtimePid"].is_number_unsigned());
    EXPECT_FALSE(status.contains("error"));
    // Removes the fields the supervisor adds, so that the comparison below sees only what came
    // from the runtime or the defaults.
    for (const char* key :
         {"runtimeRunning", "runtimePid", "runtimeVersion", "runtimePhase", "runtimeFailures"})
      status.erase(key);
    EXPECT_EQ(status, expected_base) << envelope;
  }

  // The message 3 is not a string, so the error text comes from the summary, while the code 7 is
  // passed on unchanged even though it is a number.
  const auto failing = status_manager(
      call_result({{"ok", false}, {"summary", "panel asleep"}, {"error", {{"code", 7}, {"message", 3}}}}));
  const Stopped stop(failing);
  ASSERT_TRUE(failing->connection(60s));
  const auto [status, answer] = runtime_status::runtime_status_value(*failing, false);
  EXPECT_EQ(status["error"], "panel asleep");
  EXPECT_EQ(status["errorCode"], 7);
  // A failed answer carries no data, so the field has its default value.
  EXPECT_EQ(status["panelConnected"], false);
}

TEST(AgentTools, TheListingNamesTheInternalTools) {
  SKIP_WITHOUT_FAKE_RUNTIME();
  const Json tools = Json::array({{{"name", "echo"}, {"inputSchema", {{"type", "object"}}}},
                                  {{"name", "secret"},
                                   {"inputSchema", {{"type", "object"}}},
                                   {"_meta", {{"corvi", {{"internal", true}}}}}}});
  const auto manager = SidecarManager::create(fake_launcher({{"tools", tools}}), test_config());
  const Stopped stop(manager);
  // Confirms that the cache is empty, so the next call cannot pass by reading an earlier list.
  EXPECT_FALSE(manager->cached_tools());
  // Nothing cached yet: the list is asked for first.
  EXPECT_EQ(agent_tools::is_listed_internal(*manager, "secret"), true);
  EXPECT_EQ(agent_tools::is_listed_internal(*manager, "echo"), false);
  // Tool names are compared with case, so "Secret" is just an unlisted name.
  EXPECT_EQ(agent_tools::is_listed_internal(*manager, "Secret"), false);

  // This launcher always fails. The one-hour restart delay keeps a retry out of the test, and the
  // 200 ms ready timeout keeps the wait for a connection short.
  const auto down = SidecarManager::create(
      [] { return Result<std::shared_ptr<mcp_client::McpConnection>>(fail("no runtime here")); },
      {.restart_base_delay = 1h, .ready_timeout = 200ms});
  const Stopped stop_down(down);
  // With no list to be had, the tool is not reported as internal.
  EXPECT_FALSE(agent_tools::is_listed_internal(*down, "secret"));
}

TEST(RunCancellation, CancellingTheRunEndsItsInFlightCall) {
  SKIP_WITHOUT_FAKE_RUNTIME();
  auto config = test_config();
  config.cancel_grace = 10ms;
  // Declared before the manager, so it is destroyed after it, and the sink handed to the
  // connection does not outlive the log.
  fake_runtime::LogLines log;
  mcp_client::ConnectionConfig connection;
  connection.log = log.sink();
  const auto manager = SidecarManager::create(fake_launcher(Json::object(), connection), config);
  const Stopped stop(manager);
  // Written by the thread below and read only after join, so it needs no lock.
  Json envelope;
  std::thread call([&] {
    // The tool would sleep for 60 seconds, so a CANCELLED envelope can only come from the
    // cancellation, not from the call finishing.
    envelope = manager->call_tool({.tool_name = "sleep", .arguments = {{"ms", 60000}}, .run_id = "run-7"});
  });
  // Waits until the tool reports its start. Cancelling earlier could find no call in flight and
  // count 0 instead of 1.
  const bool started = fake_runtime::eventually([&] {
    return std::ranges::any_of(log.lines(),
                               [](const std::string& line) { return line.contains("sleep started"); });
  });
  // No manager is passed: the call is found by its run id alone, after the spaces around it are
  // trimmed.
  const Json counts = *runtime_status::cancel_agent_run("  run-7 ");
  // The join must come before ASSERT_TRUE, which returns from the test on failure. Destroying a
  // thread that is still joinable would end the whole program.
  call.join();
  ASSERT_TRUE(started);
  EXPECT_EQ(counts["runtimeCalls"], 1);
  EXPECT_EQ(counts["localRunId"], "run-7");
  EXPECT_EQ(counts["cancelled"], true);
  EXPECT_EQ(envelope["error"]["code"], "CANCELLED") << envelope;
  EXPECT_EQ(runtime_status::cancel_agent_run(" \t").error(), "local run id is empty");
}

}  // namespace
