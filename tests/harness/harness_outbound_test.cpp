// Outbound command sequences through the checks: starts and restarts,
// generations, turns, host-control results, answers and tool results.

#include <sstream>
#include <string>

#include "common/run_registry.h"
#include "harness/host_fixture.h"
#include "support/temp_dir.h"

namespace {

using harness_host::SessionStatus;

// No session is started in advance, since the tests differ in the tool execution mode and
// configuration they start with.
class HarnessOutboundTest : public harness_test::HostFixture {
 protected:
  // Builds a tool.result for s1. With host_result false the hostResult key is left out rather than
  // set to false, as in a result that does not come by way of the host protocol.
  Json result(const std::string& id, Json output, bool host_result = true) {
    Json command = {
        {"type", "tool.result"}, {"sessionId", "s1"}, {"requestId", id}, {"output", std::move(output)}};
    if (host_result) command["hostResult"] = true;
    return command;
  }
};

TEST_F(HarnessOutboundTest, AStartCreatesTheSessionUnderANewGeneration) {
  host.advance_epoch();  // generations are handed out by one counter
  // This call uses up a generation itself, so the start below gets the one after it. The 77 given
  // by the caller is overwritten, and the new number is stamped on both the command and its
  // config, which then becomes the session's context.
  const std::uint64_t before = host.next_generation();
  Json command = {{"type", "session.start"},
                  {"generation", 77},
                  {"config", {{"sessionId", "s1"}, {"resume", "sdk-1"}, {"serverUrl", "https://x"}}}};
  ASSERT_EQ(host.before_send(command), true);
  EXPECT_EQ(generation("s1"), before + 1);
  EXPECT_EQ(command["generation"], before + 1);
  EXPECT_EQ(command["config"]["generation"], before + 1);
  EXPECT_EQ(command["config"]["toolExecution"], "webview");
  const harness_host::Session& s = *host.session("s1");
  EXPECT_EQ(s.status, SessionStatus::Idle);
  EXPECT_EQ(s.sdk_session_id, "sdk-1");
  EXPECT_EQ(s.context, command["config"]);
}

TEST_F(HarnessOutboundTest, TheFirstToolExecutionModeHoldsUntilTheSessionCloses) {
  // Null, a wrong case and a value that is not text all fall back to webview. The session is
  // closed after each case, or the first mode would be kept for the next.
  const std::pair<Json, std::string> defaults[] = {
      {nullptr, "webview"}, {"HOST", "webview"}, {true, "webview"}};
  for (const auto& [mode, expected] : defaults) {
    Json command = {{"type", "session.start"}, {"config", {{"sessionId", "d"}, {"toolExecution", mode}}}};
    ASSERT_TRUE(send(command));
    EXPECT_EQ(host.session("d")->tool_execution, expected);
    ASSERT_TRUE(send({{"type", "session.close"}, {"sessionId", "d"}}));
  }

  start("s1", "host");
  // The restart asks for webview, but the mode of the open session wins and is also written into
  // the outgoing command, so the sidecar is told the same mode.
  start("s1", "webview");
  EXPECT_EQ(host.session("s1")->tool_execution, "host");
  EXPECT_EQ(sent["config"]["toolExecution"], "host");
  ASSERT_TRUE(send({{"type", "session.close"}, {"sessionId", "s1"}}));
  start("s1", "webview");
  EXPECT_EQ(host.session("s1")->tool_execution, "webview");
}

TEST_F(HarnessOutboundTest, ARestartCancelsForegroundWorkAndVoidsEveryClaim) {
  start("s1");
  invoke("s1", "fg", {{"target", "client"}});
  invoke("s1", "bg", {{"target", "client"}, {"background", true}});
  invoke("s1", "q", {{"target", "client"}, {"phase", "answer"}});
  ASSERT_TRUE(host.claim("s1", generation("s1"), "bg", "window-a"));
  ASSERT_TRUE(host.claim("s1", generation("s1"), "q", "window-a"));
  const std::uint64_t old_epoch = request("s1", "q").claim_epoch;

  start("s1");
  EXPECT_EQ(request("s1", "fg").status, RequestStatus::Cancelled);
  EXPECT_EQ(request("s1", "fg").outcome, "unknown");
  EXPECT_EQ(request("s1", "bg").status, RequestStatus::Claimed);
  // A restart raises the claim epoch of each request by one and clears its client. fg was not
  // claimed before, so it goes from 0 to 1; bg and q were claimed once each, so the epoch read
  // from q serves for both. bg keeps the status Claimed although no client holds it now.
  for (const char* id : {"fg", "bg", "q"}) {
    EXPECT_EQ(request("s1", id).claim_epoch, std::string(id) == "fg" ? 1u : old_epoch + 1) << id;
    EXPECT_EQ(request("s1", id).client_instance_id, std::nullopt) << id;
  }
  EXPECT_EQ(send({{"type", "answer"},
                  {"sessionId", "s1"},
                  {"requestId", "q"},
                  {"hostResult", true},
                  {"claimEpoch", old_epoch},
                  {"answer", "yes"}})
                .error(),
            "Stale client claim");
}

TEST_F(HarnessOutboundTest, ClosingASessionCancelsItsRuns) {
  start("s1");
  ASSERT_TRUE(send({{"type", "turn.send"}, {"sessionId", "s1"}, {"runId", "closing-turn"}, {"prompt", "p"}}));
  // Registers work under the turn's run id in the run registry, outside the host. Its token shows
  // that closing the session reaches tasks known only by that id.
  const run_registry::RunTaskGuard turn = run_registry::RUN_REGISTRY().register_tool(
      std::optional<std::string>("closing-turn"), run_registry::RunTaskKind::CoreTool, std::nullopt);
  ASSERT_FALSE(turn.token().is_cancelled());
  ASSERT_TRUE(send({{"type", "session.close"}, {"sessionId", "s1"}}));
  EXPECT_TRUE(turn.token().is_cancelled());
}

TEST_F(HarnessOutboundTest, ChecksAndStampsGenerations) {
  start("s1");
  invoke("s1", "bg", {{"target", "runtime"}, {"background", true}});
  invoke("s1", "fg", {{"target", "runtime"}});
  const std::uint64_t old_generation = generation("s1");
  start("s1");
  Json stale = result("fg", {{"ok", true}});
  stale["generation"] = old_generation;
  EXPECT_EQ(send(stale).error(), "Stale harness generation");

  // The same old generation is accepted here because the request is background work and the
  // command sets rebaseBackground; it goes out stamped with the current generation.
  Json rebased = result("bg", {{"ok", true}});
  rebased["generation"] = old_generation;
  rebased["rebaseBackground"] = true;
  ASSERT_EQ(send(rebased), true);
  EXPECT_EQ(sent["generation"], generation("s1"));
  EXPECT_EQ(request("s1", "bg").status, RequestStatus::Done);

  // A generation given as text, a negative number or a fraction is not checked against the session
  // but replaced by the current one. A whole number such as the stale one above is checked.
  for (const Json& unchecked : {Json("7"), Json(-1), Json(2.5)}) {
    ASSERT_EQ(send({{"type", "turn.inject"}, {"sessionId", "s1"}, {"generation", unchecked}}), true);
    EXPECT_EQ(sent["generation"], generation("s1"));
  }
  EXPECT_EQ(send({{"type", "turn.cancel"}, {"sessionId", "nobody"}, {"generation", 1}}).error(),
            "Unknown harness session");
}

TEST_F(HarnessOutboundTest, AHostControlResultNeedsItsOpenControl) {
  start("s1", "host", {{"sessionToken", "old"}});
  const Json refresh = {
      {"type", "host.control"},
      {"sessionId", "s1"},
      {"payload", {{"kind", "auth.refresh"}, {"controlId", "c1"}, {"deadlineAt", clock + 100}}}};
  const auto answer = [&](Json output) {
    return send(
        {{"type", "host.control.result"}, {"sessionId", "s1"}, {"controlId", "c1"}, {"output", output}});
  };
  // No control is open yet, so the result is dropped with false, which is not an error, and its
  // token is not stored.
  EXPECT_EQ(answer({{"sessionToken", "never"}}), false);
  ASSERT_TRUE(inbound(refresh));
  // A blank token still answers the control and is written, but it does not replace the stored
  // one.
  EXPECT_EQ(answer({{"sessionToken", " \t "}}), true);
  EXPECT_EQ(host.context("s1").value()["sessionToken"], "old");

  Json second = refresh;
  second["payload"]["controlId"] = "c2";
  ASSERT_TRUE(inbound(second));
  ASSERT_EQ(send({{"type", "host.control.result"},
                  {"sessionId", "s1"},
                  {"controlId", "c2"},
                  {"output", {{"sessionToken", "fresh"}}}}),
            true);
  EXPECT_EQ(host.context("s1").value()["sessionToken"], "fresh");

  ASSERT_EQ(send({{"type", "session.prepare"}, {"sessionId", "s1"}, {"sessionToken", "prepared"}}), true);
  EXPECT_EQ(host.context("s1").value()["sessionToken"], "prepared");
}

TEST_F(HarnessOutboundTest, RefusesAnswersAndResultsThatDoNotFit) {
  start("s1");
  invoke("s1", "tool", {{"target", "runtime"}});
  invoke("s1", "plain");
  invoke("s1", "q", {{"phase", "answer"}});
  const auto answer = [&](const std::string& id, Json extra = Json::object()) {
    Json command = {{"type", "answer"}, {"sessionId", "s1"}, {"requestId", id}, {"answer", "yes"}};
    command.update(extra);
    return send(command);
  };
  EXPECT_EQ(answer("missing").error(), "Unknown harness question");
  EXPECT_EQ(answer("plain").error(), "Not an answer request");
  EXPECT_EQ(send(result("tool", {{"ok", true}}, false)).error(), "Host result requires the client protocol");
  EXPECT_EQ(answer("q", {{"claimEpoch", 3}}).error(), "Stale client claim");
  // A result for a request the session does not know passes through when it lacks the hostResult
  // flag, and is still stamped with the generation.
  EXPECT_EQ(send(result("unknown-request", {{"ok", true}}, false)), true);
  EXPECT_EQ(sent["generation"], generation("s1"));
  EXPECT_EQ(answer("q", {{"claimEpoch", 0}}), true);
  EXPECT_EQ(request("s1", "q").status, RequestStatus::Done);
  EXPECT_EQ(request("s1", "q").outcome, "completed");
}

TEST_F(HarnessOutboundTest, ARepeatedResultIsDroppedAndADifferentOneRefused) {
  start("s1");
  invoke("s1", "t1", {{"target", "runtime"}});
  EXPECT_EQ(send(result("t1", {{"ok", true}, {"n", 1}})), true);
  sent = nullptr;
  // The same output with its keys in another order counts as a repeat and is dropped without an
  // error; sent, cleared above, stays null. The output with 1.0 in place of 1 counts as different
  // and is refused.
  EXPECT_EQ(send(result("t1", {{"n", 1}, {"ok", true}})), false);
  EXPECT_EQ(sent, nullptr);
  EXPECT_EQ(send(result("t1", {{"ok", true}, {"n", 1.0}})).error(), "Harness request already settled");

  // The deadline equals the clock, which already counts as expired, so the result comes too late.
  invoke("s1", "t2", {{"target", "runtime"}, {"deadlineAt", clock}});
  EXPECT_EQ(send(result("t2", {{"ok", true}})).error(), "Harness request already settled");
}

TEST_F(HarnessOutboundTest, ATurnThatEndsWhileAResultIsWrittenLeavesItToItsWrite) {
  start("s1");
  ASSERT_TRUE(send({{"type", "turn.send"}, {"sessionId", "s1"}, {"runId", "run-1"}}));
  invoke("s1", "t1", {{"target", "runtime"}});
  invoke("s1", "t2", {{"target", "runtime"}});
  // The channel writes outside the host's lock: the sidecar may end the turn
  // between the decision to write and the write's outcome.
  Json written = result("t1", {{"ok", true}});
  // before_send() and after_send() are called apart to place the turn's end between them. t1,
  // whose result is being written, is left to after_send() and becomes Done, so a repeat of it is
  // then just dropped. t2 has no write under way and is cancelled with the turn.
  ASSERT_EQ(host.before_send(written), true);
  inbound({{"type", "turn.completed"}, {"sessionId", "s1"}, {"runId", "run-1"}, {"payload", Json::object()}});
  host.after_send(written, true);

  EXPECT_EQ(request("s1", "t1").status, RequestStatus::Done);
  EXPECT_EQ(request("s1", "t1").outcome, "completed");
  EXPECT_EQ(send(result("t1", {{"ok", true}})), false);
  EXPECT_EQ(request("s1", "t2").status, RequestStatus::Cancelled);
}

TEST_F(HarnessOutboundTest, AResultThatAsksTheUserTurnsTheRequestIntoAQuestion) {
  start("s1");
  invoke("s1", "t1", {{"target", "runtime"}, {"deadlineAt", clock + 5}});
  // The presence of the requestUserInput key decides, even with a null value. The request stays
  // open as a question, and its 5 ms deadline gives way to one a day from now.
  ASSERT_EQ(send(result("t1", {{"requestUserInput", nullptr}})), true);
  const harness_host::Request& asked = request("s1", "t1");
  EXPECT_EQ(asked.status, RequestStatus::AwaitingAnswer);
  EXPECT_EQ(asked.phase, "answer");
  EXPECT_EQ(asked.deadline_at, clock + 86'400'000);
  EXPECT_EQ(asked.question, nullptr);
}

TEST_F(HarnessOutboundTest, SettlesWrittenAndFailedWritesWithTheirTraceRows) {
  test_support::TempDir traces;
  host.set_trace_root(traces.path());
  start("s1");
  ASSERT_TRUE(send({{"type", "turn.send"}, {"sessionId", "s1"}, {"runId", "run-1"}}));
  for (const char* id : {"partial", "text", "lost"})
    invoke("s1", id, {{"target", "runtime"}});
  ASSERT_TRUE(send(result("partial", {{"execution", {{"outcome", "partial"}}}})));
  ASSERT_TRUE(send(result("text", "done")));
  // The last argument reports a failed write. The request is then cancelled with outcome unknown,
  // unlike the two written before it, whose outcome comes from execution.outcome or defaults to
  // completed.
  ASSERT_TRUE(send(result("lost", {{"ok", true}}), false));
  ASSERT_TRUE(send({{"type", "turn.send"}, {"sessionId", "s1"}, {"runId", "run-2"}}, false));

  EXPECT_EQ(request("s1", "partial").outcome, "partial");
  EXPECT_EQ(request("s1", "text").outcome, "completed");
  EXPECT_EQ(request("s1", "lost").status, RequestStatus::Cancelled);
  EXPECT_EQ(request("s1", "lost").outcome, "unknown");
  // run-2 could not be written, and its failure does not mark the session as failed.
  EXPECT_EQ(host.session("s1")->status, SessionStatus::Running);

  std::map<std::string, Json> rows;
  write_trace();
  std::istringstream lines(test_support::read_file(traces / "s1.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    Json row = Json::parse(line);
    // Tool rows are keyed by type and tool id. Rows without a tool id use the dumped run id, which
    // keeps its JSON quotes, hence the quoted run-2 in the last lookup. A later row with the same
    // key replaces the earlier one.
    rows[row["type"].get<std::string>() + ":" + row.value("toolUseId", row["runId"].dump())] = row;
  }
  EXPECT_EQ(rows.at("tool.completed:partial")["outcome"], "partial");
  EXPECT_EQ(rows.at("tool.completed:text")["ok"], true);
  EXPECT_EQ(rows.at("tool.completed:text")["outcome"], "completed");
  EXPECT_EQ(rows.at("tool.completed:lost")["code"], "HARNESS_SEND_FAILED");
  EXPECT_EQ(rows.at(R"(turn.completed:"run-2")")["stopReason"], "send_failed");
}

}  // namespace
