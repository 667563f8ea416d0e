// Sidecar events through the host, and the host's own events: whole turns,
// drops, questions, controls, media progress, refreshes and a dead sidecar.

#include <sstream>
#include <string>
#include <vector>

#include "harness/host_fixture.h"
#include "support/temp_dir.h"

namespace {

using harness_host::SessionStatus;

// Every test begins with session s1 already started and its trace directed to a temporary
// directory, so a further start("s1") inside a test is a restart under a new generation.
class HarnessInboundTest : public harness_test::HostFixture {
 protected:
  void SetUp() override {
    host.set_trace_root(traces.path());
    start("s1");
  }

  // Reports the end of a turn as the sidecar would. With std::nullopt the runId key is left out
  // altogether, not set to null, which makes the host close whatever turn is open. The default
  // payload is JSON null and is turned into an empty object.
  std::optional<Json> turn_end(const std::string& type, std::optional<std::string> run_id,
                               Json payload = {}) {
    Json event = {
        {"type", type}, {"sessionId", "s1"}, {"payload", payload.is_null() ? Json::object() : payload}};
    if (run_id) event["runId"] = *run_id;
    return inbound(std::move(event));
  }

  // Writes the trace out first, then parses s1.jsonl one JSON object per line. The erased fields
  // hold times, the schema version and the session id; without them a row can be compared whole
  // with a literal.
  std::vector<Json> trace_rows() {
    std::vector<Json> rows;
    write_trace();
    std::istringstream lines(test_support::read_file(traces / "s1.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      Json row = Json::parse(line);
      row.erase("timestampMs");
      row.erase("durationMs");
      row.erase("schemaVersion");
      row.erase("sessionId");
      rows.push_back(std::move(row));
    }
    return rows;
  }

  test_support::TempDir traces;
};

// Follows one tool call in both directions: turn.send and tool.result go out, while the
// invocation, tool.completed and turn.completed come in. The outgoing commands take no sequence
// number, so the invocation gets 1 and the session ends at 3.
TEST_F(HarnessInboundTest, AHostToolTurnRunsFromStartToCompletion) {
  ASSERT_TRUE(send({{"type", "turn.send"}, {"sessionId", "s1"}, {"runId", "run-1"}, {"model", "m-2"}}));
  const std::optional<Json> invoked =
      invoke("s1", "t1", {{"target", "runtime"}, {"toolUseId", "t1"}, {"arguments", {{"layer", 1}}}});
  ASSERT_TRUE(invoked);
  EXPECT_EQ((*invoked)["type"], "tool.invoke");
  EXPECT_EQ((*invoked)["sequence"], 1);
  EXPECT_EQ(request("s1", "t1").deadline_at, clock + 120'000);

  const Json reply = {
      {"type", "tool.result"},    {"sessionId", "s1"},  {"generation", generation("s1")}, {"requestId", "t1"},
      {"output", {{"ok", true}}}, {"hostResult", true}, {"rebaseBackground", nullptr}};
  // send() yields a decision or an error. Comparing with true asserts that the command was to be
  // written; a bare ASSERT_TRUE, as for turn.send above, asserts only that there was no error.
  ASSERT_EQ(send(reply), true);
  EXPECT_EQ(request("s1", "t1").status, RequestStatus::Done);
  ASSERT_TRUE(
      inbound({{"type", "tool.completed"}, {"sessionId", "s1"}, {"payload", {{"toolCallId", "t1"}}}}));
  ASSERT_TRUE(turn_end("turn.completed", "run-1", {{"taskStatus", "complete"}, {"stopReason", "end_turn"}}));

  const harness_host::Session& s = *host.session("s1");
  EXPECT_EQ(s.status, SessionStatus::Completed);
  EXPECT_FALSE(s.active_turn);
  EXPECT_EQ(s.context["model"], "m-2");
  EXPECT_EQ(request("s1", "t1").outcome, "completed");
  EXPECT_EQ(s.sequence, 3u);

  const std::vector<Json> rows = trace_rows();
  // The tool leaves a single completed row, although both the host's result and the sidecar's
  // tool.completed report its end.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], Json::parse(R"({"kind":"user","runId":"run-1","type":"turn.started"})"));
  EXPECT_EQ(rows[1]["type"], "tool.started");
  EXPECT_EQ(rows[1]["target"], "runtime");
  EXPECT_EQ(rows[2]["type"], "tool.completed");
  EXPECT_EQ(rows[2]["ok"], true);
  EXPECT_EQ(rows[3]["type"], "turn.completed");
  EXPECT_EQ(rows[3]["taskStatus"], "complete");
  EXPECT_EQ(rows[3]["stopReason"], "end_turn");
}

// An event has to name a known session, carry that session's generation as a number, and arrive
// with the host's current epoch. The same digits as text do not match. After all the drops
// sdk_session_id is still unset, and the unchanged event then passes with the right epoch, so the
// last refusal was due to the epoch alone.
TEST_F(HarnessInboundTest, DropsEventsOfOtherProcessesGenerationsAndSessions) {
  const Json event = {{"type", "session.updated"}, {"sessionId", "s1"}, {"payload", {{"sdkSessionId", "x"}}}};
  Json stale = event;
  stale["generation"] = generation("s1") - 1;
  Json text_generation = event;
  text_generation["generation"] = std::to_string(generation("s1"));
  Json unknown = event;
  unknown["sessionId"] = "s9";
  unknown["generation"] = generation("s1");
  for (const Json& dropped : {stale, text_generation, unknown})
    EXPECT_FALSE(host.event(dropped, host.epoch())) << dropped;
  Json current = event;
  current["generation"] = generation("s1");
  EXPECT_FALSE(host.event(current, host.epoch() + 1));
  EXPECT_FALSE(host.session("s1")->sdk_session_id);
  EXPECT_TRUE(host.event(current, host.epoch()));
  EXPECT_EQ(host.session("s1")->sdk_session_id, "x");
}

// A state is taken only if its revision is a number above the last one taken. Zero fails even for
// a new session, the text "5" is refused and does not count, the gap from 1 to 5 is fine, and then
// both 3 and a second 5 are refused.
TEST_F(HarnessInboundTest, AcceptsOnlyNewerSessionStates) {
  const auto state = [&](Json revision) {
    return inbound({{"type", "session.state"}, {"sessionId", "s1"}, {"payload", {{"revision", revision}}}});
  };
  EXPECT_FALSE(state(0));
  EXPECT_FALSE(state("5"));
  EXPECT_TRUE(state(1));
  EXPECT_TRUE(state(5));
  EXPECT_FALSE(state(3));
  EXPECT_FALSE(state(5));
  EXPECT_EQ(host.session("s1")->state["revision"], 5);
}

TEST_F(HarnessInboundTest, KeepsRequestsOfTheSidecarsInvocations) {
  EXPECT_FALSE(invoke("s1", ""));
  EXPECT_FALSE(invoke("s1", std::string(201, 'r')));
  EXPECT_FALSE(invoke("s1", "no-name", {{"toolName", 3}}));
  EXPECT_TRUE(invoke("s1", "hook", {{"toolName", "corvi_hook_context"}}));
  EXPECT_FALSE(host.session("s1")->requests.contains("hook"));

  ASSERT_TRUE(invoke("s1", "r1", {{"target", "runtime"}}));
  EXPECT_FALSE(invoke("s1", "r1", {{"target", "core"}}));
  EXPECT_EQ(request("s1", "r1").target, "runtime");
  // Without a run id a foreground request has an empty cancellation run id. A background request
  // gets one made from its own id, bg giving background-bg, so it can be cancelled apart from the
  // turn that began it.
  invoke("s1", "fg-no-run", Json::object(), std::nullopt);
  EXPECT_EQ(request("s1", "fg-no-run").cancellation_run_id, "");
  invoke("s1", "bg", {{"background", true}});
  EXPECT_EQ(request("s1", "bg").cancellation_run_id, "background-bg");

  // A deadline already past does not keep the request from being stored as pending. Expiry runs
  // when a later event comes in, so it takes the unrelated session.updated below to cancel it,
  // with outcome unknown.
  invoke("s1", "overdue", {{"deadlineAt", clock - 1}});
  EXPECT_EQ(request("s1", "overdue").status, RequestStatus::Pending);
  ASSERT_TRUE(inbound({{"type", "session.updated"}, {"sessionId", "s1"}, {"payload", Json::object()}}));
  EXPECT_EQ(request("s1", "overdue").status, RequestStatus::Cancelled);
  EXPECT_EQ(request("s1", "overdue").outcome, "unknown");
  // A completion for the expired request is dropped; so is a repeated one.
  EXPECT_FALSE(
      inbound({{"type", "tool.completed"}, {"sessionId", "s1"}, {"payload", {{"toolCallId", "overdue"}}}}));
  EXPECT_TRUE(
      inbound({{"type", "tool.completed"}, {"sessionId", "s1"}, {"payload", {{"toolCallId", "r1"}}}}));
  EXPECT_FALSE(
      inbound({{"type", "tool.completed"}, {"sessionId", "s1"}, {"payload", {{"toolCallId", "r1"}}}}));
  EXPECT_TRUE(
      inbound({{"type", "tool.completed"}, {"sessionId", "s1"}, {"payload", {{"toolCallId", "nobody"}}}}));
}

TEST_F(HarnessInboundTest, HandsClientInvocationsToTheInterfaceAsRequests) {
  const std::pair<std::string, std::string> cases[] = {
      {"approval", "awaiting_answer"}, {"answer", "awaiting_answer"}, {"execute", "pending"}};
  for (const auto& [phase, status] : cases) {
    const std::optional<Json> record = invoke("s1", phase, {{"target", "client"}, {"phase", phase}});
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["type"], "client_tool.request");
    EXPECT_EQ((*record)["payload"]["status"], status);
    EXPECT_EQ((*record)["payload"]["requestId"], phase);
    // The exact count guards the shape of the payload: a field added or lost fails here even
    // though no check names it.
    EXPECT_EQ((*record)["payload"].size(), 21u);
  }
  // No request stands behind a hook context: the payload goes as it came.
  const std::optional<Json> hook =
      invoke("s1", "h", {{"target", "client"}, {"toolName", "corvi_hook_context"}, {"extra", 1}});
  ASSERT_TRUE(hook);
  EXPECT_EQ((*hook)["type"], "client_tool.request");
  EXPECT_EQ((*hook)["payload"]["extra"], 1);
}

TEST_F(HarnessInboundTest, ATurnEndClosesOnlyItsOwnTurn) {
  ASSERT_TRUE(send({{"type", "turn.send"}, {"sessionId", "s1"}, {"runId", "run-b"}}));
  invoke("s1", "fg", {}, "run-b");
  invoke("s1", "bg", {{"background", true}}, "run-b");

  EXPECT_TRUE(turn_end("turn.completed", "run-a"));
  EXPECT_EQ(host.session("s1")->status, SessionStatus::Running);
  EXPECT_EQ(request("s1", "fg").status, RequestStatus::Pending);

  // An error event ends the turn as failed. Its foreground request is cancelled, the background
  // one outlives it, and the trace records a turn.completed row with the code taken from the
  // payload.
  EXPECT_TRUE(turn_end("error", "run-b", {{"code", "E_MODEL"}}));
  EXPECT_EQ(host.session("s1")->status, SessionStatus::Failed);
  EXPECT_EQ(request("s1", "fg").status, RequestStatus::Cancelled);
  EXPECT_EQ(request("s1", "fg").outcome, "unknown");
  EXPECT_EQ(request("s1", "bg").status, RequestStatus::Pending);
  const Json last = trace_rows().back();
  EXPECT_EQ(last["type"], "turn.completed");
  EXPECT_EQ(last["taskStatus"], "partial");
  EXPECT_EQ(last["stopReason"], "error");
  EXPECT_EQ(last["code"], "E_MODEL");

  // Without a run id, an end report closes whatever turn is open.
  ASSERT_TRUE(
      inbound({{"type", "turn.notification"}, {"sessionId", "s1"}, {"runId", "note-1"}, {"payload", {}}}));
  EXPECT_EQ(host.session("s1")->last_run_id, "note-1");
  EXPECT_EQ(host.session("s1")->status, SessionStatus::Running);
  EXPECT_TRUE(turn_end("turn.completed", std::nullopt));
  EXPECT_EQ(host.session("s1")->status, SessionStatus::Completed);
  EXPECT_FALSE(host.session("s1")->active_turn);
}

TEST_F(HarnessInboundTest, AsksTheUserForKnownOpenRequestsOnly) {
  const auto ask = [&](const std::string& id) {
    return inbound({{"type", "request_user_input"},
                    {"sessionId", "s1"},
                    {"payload", {{"requestId", id}, {"prompt", "?"}}}});
  };
  EXPECT_FALSE(ask("unknown"));
  // The request starts with 5 ms left. Moving the clock by 1 keeps it open, yet tells a deadline
  // counted from the asking, one day or 86'400'000 ms later, from one counted from the invocation.
  invoke("s1", "r1", {{"deadlineAt", clock + 5}});
  clock += 1;
  ASSERT_TRUE(ask("r1"));
  const harness_host::Request& asked = request("s1", "r1");
  EXPECT_EQ(asked.phase, "answer");
  EXPECT_EQ(asked.status, RequestStatus::AwaitingAnswer);
  EXPECT_EQ(asked.deadline_at, clock + 86'400'000);
  EXPECT_EQ(asked.question["prompt"], "?");
}

TEST_F(HarnessInboundTest, RecordsMediaProgress) {
  invoke("s1", "img", {{"target", "server"}});
  invoke("s1", "tool", {{"target", "runtime"}});
  struct Case {
    Json update;
    double progress;
    std::string phase;
  };
  // The updates go to one request in this order. Progress is held between 0 and 1, so 1.7 gives
  // 1.0 and -0.2 gives 0.0; the text "half" gives 0.0. A uiPhase is shown as sent, even when
  // empty, and without one the event says generating.
  const Case cases[] = {
      {{{"progress", 1.7}, {"uiPhase", "downloading"}, {"jobId", "job-1"}}, 1.0, "downloading"},
      {{{"progress", -0.2}, {"uiPhase", ""}}, 0.0, ""},
      {{{"progress", "half"}, {"attachmentIds", {"a", 3, "b", "a"}}}, 0.0, "generating"},
      {{{"progress", 0.5}, {"attachmentIds", {"b", "c"}}, {"phase", "uploading"}}, 0.5, "generating"},
  };
  for (const Case& c : cases) {
    Result<Json> record = host.media_update("s1", "img", c.update);
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ((*record)["type"], "client_tool.progress");
    const Json& event = (*record)["payload"]["event"];
    EXPECT_EQ(event["progress"], c.progress) << c.update;
    EXPECT_EQ(event["phase"], c.phase);
    EXPECT_EQ(event["callId"], "img");
  }
  const harness_host::Request& media = request("s1", "img");
  EXPECT_EQ(media.job_id, "job-1");
  // Ids are merged across updates in order of first sight: a, 3, b, a adds a and b, as 3 is not
  // text and the second a is known; then b, c adds only c.
  EXPECT_EQ(media.attachment_ids, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(media.phase, "uploading");

  EXPECT_EQ(host.media_update("s9", "img", {}).error(), "Unknown session");
  EXPECT_EQ(host.media_update("s1", "none", {}).error(), "Unknown media request");
  // This request has not ended; it is turned away because its target is runtime, where img has
  // server.
  EXPECT_EQ(host.media_update("s1", "tool", {}).error(), "Media request no longer active");
  EXPECT_EQ(host.rasterize("s1", "tool", {}).error(), "Media request no longer active");
}

TEST_F(HarnessInboundTest, OpensAnAuthenticationRefreshForACurrentRequest) {
  const Json host_request = {{"type", "tool.invoke"},
                             {"sessionId", "s1"},
                             {"runId", "run-1"},
                             {"generation", generation("s1")},
                             {"payload", {{"requestId", "r1"}}}};
  Result<Json> record = host.refresh_control(host_request, "host-auth-1");
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ((*record)["payload"]["kind"], "auth.refresh");
  EXPECT_EQ((*record)["payload"]["deadlineAt"], clock + 15'000);
  EXPECT_EQ((*record)["runId"], "run-1");
  EXPECT_TRUE(host.session("s1")->controls.contains("host-auth-1"));

  // A control id that is already open cannot be opened again. A missing generation gets the same
  // error, while one that is present but different, even higher, gets the error about generations.
  EXPECT_EQ(host.refresh_control(host_request, "host-auth-1").error(),
            "Stale harness authentication request");
  Json without_generation = host_request;
  without_generation.erase("generation");
  EXPECT_EQ(host.refresh_control(without_generation, "host-auth-2").error(),
            "Stale harness authentication request");
  Json stale = host_request;
  stale["generation"] = generation("s1") + 1;
  EXPECT_EQ(host.refresh_control(stale, "host-auth-3").error(), "Stale harness generation");

  // The control lapses at its deadline.
  clock += 15'000;
  // The clock now equals the deadline exactly, and that already counts as lapsed.
  host.session("s1")->expire(clock);
  EXPECT_FALSE(host.session("s1")->controls.contains("host-auth-1"));
}

TEST_F(HarnessInboundTest, ChecksHostWorkAgainstItsSession) {
  invoke("s1", "bg", {{"target", "server"}, {"background", true}});
  invoke("s1", "fg", {{"target", "server"}});
  const std::uint64_t old_generation = generation("s1");
  start("s1");
  const auto event = [&](const char* id, bool background) {
    return Json{{"type", "tool.invoke"},
                {"sessionId", "s1"},
                {"generation", old_generation},
                {"payload", {{"requestId", id}, {"background", background}}}};
  };
  // Background work outlives the restart, so its event is moved to the current generation instead
  // of being refused. The foreground event with the same old generation is an error.
  Result<Json> rebased = host.server_event(event("bg", true));
  ASSERT_TRUE(rebased) << rebased.error();
  EXPECT_EQ((*rebased)["generation"], generation("s1"));
  EXPECT_EQ(host.server_event(event("fg", false)).error(), "Stale harness generation");
  Json unknown = event("bg", true);
  unknown["sessionId"] = "s9";
  EXPECT_EQ(host.server_event(unknown).error(), "Unknown harness session");
}

TEST_F(HarnessInboundTest, ADeadSidecarFailsTheRunningTurn) {
  ASSERT_TRUE(send({{"type", "turn.send"}, {"sessionId", "s1"}, {"runId", "run-1"}}));
  invoke("s1", "bg", {{"target", "runtime"}, {"background", true}});
  EXPECT_EQ(host.cancel_all(), (std::vector<std::string>{"background-bg", "run-1"}));
  const std::optional<Json> failure = host.failure_event("s1", "run-1");
  ASSERT_TRUE(failure);
  // Canonical text is compared, so key order plays no part. The invocation took sequence 1 and
  // this event takes 2; sidecarSequence is null because the host made the event itself.
  EXPECT_EQ(json_policy::canonical(*failure),
            json_policy::canonical(Json::parse(R"({"type":"error","sessionId":"s1","runId":"run-1",
      "payload":{"code":"HARNESS_EXITED","message":"SDK sidecar exited. Resume in a new turn; unfinished edits were not retried."},
      "sidecarSequence":null,"sequence":2,"generation":)" +
                                               std::to_string(generation("s1")) + "}")));
  EXPECT_EQ(host.session("s1")->status, SessionStatus::Failed);
  EXPECT_EQ(request("s1", "bg").status, RequestStatus::Cancelled);
  EXPECT_FALSE(host.failure_event("s9", "run-1"));
}

}  // namespace
