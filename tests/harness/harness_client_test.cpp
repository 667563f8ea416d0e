// The client request protocol between interface instances and the host, and
// the snapshot a reloading window resumes from.

#include <string>

#include "harness/host_fixture.h"

namespace {

// Drives client requests of session s1 through a real host: a test opens them with invoke, claims
// them for a window, and passes the claim epoch along with each later step. Every step is checked
// against the session's generation, the epoch or the request's state, and refusals are told apart
// by their exact error text. client_result and abandon_client hand back a command, and the tests
// see the request Done after passing that command to send.
class HarnessClientTest : public harness_test::HostFixture {
 protected:
  void SetUp() override { start("s1"); }

  // Asked anew on each call instead of being stored, so that calls made after a second start("s1")
  // carry the number in force then.
  std::uint64_t gen() { return generation("s1"); }

  // Claims `id` for `window` and gives the claim epoch it got.
  std::uint64_t claim(const std::string& id, const std::string& window) {
    // EXPECT is used because an ASSERT cannot stand in a function that returns a value. After a
    // failed claim the caller gets 0, an epoch that none of these tests expects from a claim.
    Result<Json> claimed = host.claim("s1", gen(), id, window);
    EXPECT_TRUE(claimed) << claimed.error();
    return claimed ? (*claimed)["claimEpoch"].get<std::uint64_t>() : 0;
  }

  // The defaults give a report that is valid for request t1, so a bad case needs to change just
  // one thing. The fraction is Json and not a number so that a case can also pass text.
  Json progress_event(Json fraction, std::string phase = "generating", std::string call_id = "t1") {
    return {{"type", "tool.progress"}, {"callId", call_id}, {"progress", fraction}, {"phase", phase}};
  }
};

TEST_F(HarnessClientTest, TwoWindowsRacingForOneClaimLeaveOneCommitter) {
  invoke("s1", "t1", {{"target", "client"}});
  const std::uint64_t first = claim("t1", "window-a");
  const std::uint64_t second = claim("t1", "window-b");
  // A claim by another window takes the request over and counts the epoch up, from 1 to 2, which
  // is what voids window-a's number.
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);
  // The holder claiming again keeps epoch 2. If the count rose here too, a window repeating its
  // claim would void the epoch it already works with.
  EXPECT_EQ(claim("t1", "window-b"), 2u);
  EXPECT_EQ(request("s1", "t1").status, RequestStatus::Claimed);

  // Epoch 1 is tried at both doors, before the commit and with the result, because a window that
  // lost the race may turn up at either.
  EXPECT_EQ(host.committing("s1", gen(), "t1", first).error(), "Stale client commit");
  EXPECT_EQ(host.client_result("s1", gen(), "t1", first, "execute", {{"ok", true}}).error(),
            "Stale client claim");
  ASSERT_TRUE(host.committing("s1", gen(), "t1", second));
  Result<Json> command = host.client_result("s1", gen(), "t1", second, "execute", {{"ok", true}});
  ASSERT_TRUE(command) << command.error();
  EXPECT_EQ(*command, (Json{{"type", "tool.result"},
                            {"sessionId", "s1"},
                            {"generation", gen()},
                            {"requestId", "t1"},
                            {"output", {{"ok", true}}},
                            {"hostResult", true}}));
  // Compared with true and not merely tested for success: send also succeeds with false, when it
  // drops a repeated outcome as below.
  ASSERT_EQ(send(*command), true);
  EXPECT_EQ(request("s1", "t1").status, RequestStatus::Done);

  // The same outcome again is dropped by the send; another one is refused.
  Result<Json> again = host.client_result("s1", gen(), "t1", second, "execute", {{"ok", true}});
  ASSERT_TRUE(again);
  EXPECT_EQ(send(*again), false);
  // Epoch 2 is still the current claim, so client_result builds the command even for the changed
  // output. It is send that compares it with the settled outcome and refuses it.
  EXPECT_EQ(send(*host.client_result("s1", gen(), "t1", second, "execute", {{"ok", false}})).error(),
            "Harness request already settled");
}

TEST_F(HarnessClientTest, OnlyClientWorkQuestionsAndRasterisationsAreClaimable) {
  invoke("s1", "runtime", {{"target", "runtime"}});
  invoke("s1", "question", {{"phase", "answer"}});
  invoke("s1", "done", {{"phase", "answer"}});
  // By its phase this request would be claimable just like "question", so completing it makes its
  // settled state the reason for the refusal below.
  ASSERT_TRUE(
      inbound({{"type", "tool.completed"}, {"sessionId", "s1"}, {"payload", {{"toolCallId", "done"}}}}));
  EXPECT_EQ(host.claim("s1", gen(), "runtime", "w").error(), "Harness question is not claimable");
  EXPECT_EQ(host.claim("s1", gen(), "done", "w").error(), "Harness question is not claimable");
  EXPECT_EQ(host.claim("s1", gen(), "missing", "w").error(), "Unknown harness request");
  // The generation is one too high while session, request and window are fine, so nothing else can
  // cause this refusal.
  EXPECT_EQ(host.claim("s1", gen() + 1, "question", "w").error(), "Stale harness generation");
  EXPECT_EQ(host.claim("s9", gen(), "question", "w").error(), "Unknown harness session");
  // The refused attempts on "question" above did not count: its first successful claim still gets
  // epoch 1. The request names no target, so its answer phase is what makes it claimable.
  EXPECT_EQ(claim("question", "w"), 1u);
}

TEST_F(HarnessClientTest, ARestartVoidsEarlierClaims) {
  // Background work outlives a restart of its session, which leaves a request here whose old claim
  // can be tested.
  invoke("s1", "t1", {{"target", "client"}, {"background", true}});
  const std::uint64_t epoch = claim("t1", "w");
  start("s1");
  // The call carries the generation after the restart, so what gets refused is the old epoch and
  // not the generation.
  EXPECT_EQ(host.committing("s1", gen(), "t1", epoch).error(), "Stale client commit");
  // The restart takes one count and the new claim another: epoch 1 becomes 2 and then 3. The
  // window is the same as before, so without the restart's count it would simply have kept its old
  // number.
  EXPECT_EQ(claim("t1", "w"), epoch + 2);
}

TEST_F(HarnessClientTest, ChecksProgressReports) {
  invoke("s1", "t1", {{"target", "client"}});
  // A request nobody has claimed has claim epoch 0. Passing that very number must still fail, or a
  // window could report progress without holding a claim.
  EXPECT_EQ(host.progress("s1", gen(), "t1", 0, progress_event(0.5)).error(), "Stale client progress");
  const std::uint64_t epoch = claim("t1", "w");
  // The fraction must be a number from 0 to 1 with both ends included, so 1 passes while 1.5 and
  // -0.1 fail. "queued" and "generating" are accepted as phases and "running" is not. The event
  // must also have the progress type and name the same call as the request.
  const std::pair<Json, bool> cases[] = {
      {progress_event(0.5), true},
      {progress_event(1), true},
      {progress_event(0, "queued"), true},
      {progress_event(1.5), false},
      {progress_event(-0.1), false},
      {progress_event("0.5"), false},
      {progress_event(0.5, "running"), false},
      {progress_event(0.5, "generating", "t2"), false},
      {Json{{"type", "tool.started"}, {"callId", "t1"}, {"progress", 0.5}, {"phase", "queued"}}, false},
  };
  for (const auto& [event, valid] : cases) {
    Result<Json> record = host.progress("s1", gen(), "t1", epoch, event);
    if (valid) {
      ASSERT_TRUE(record) << record.error();
      // The event is carried unchanged inside the record's payload, so an integer 1 or a fraction
      // of 0 reaches the reader as it was sent.
      EXPECT_EQ((*record)["payload"]["event"], event);
    } else {
      EXPECT_EQ(record.error(), "Invalid client progress") << event;
    }
  }
  // Progress is kept under a key made of the word and the call id, with the id in quotes as JSON
  // writes a string. The raw literal spares escaping those quotes.
  EXPECT_EQ(host.session("s1")->keyed.count(R"(progress:"t1")"), 1u);
  EXPECT_EQ(host.progress("s9", gen(), "t1", epoch, progress_event(0.5)).error(), "Unknown session");
}

TEST_F(HarnessClientTest, AnApprovalMustMatchThePlanRevision) {
  invoke("s1", "plan", {{"target", "client"}, {"phase", "approval"}, {"planRevision", 6}});
  invoke("s1", "unversioned", {{"target", "client"}, {"phase", "approval"}});
  // The plan moves on to revision 7 while the request "plan" was opened for revision 6, so
  // approving it now would approve a plan the user did not see.
  ASSERT_TRUE(inbound(
      {{"type", "session.state"}, {"sessionId", "s1"}, {"payload", {{"revision", 1}, {"planRevision", 7}}}}));
  const std::uint64_t epoch = claim("plan", "w");
  EXPECT_EQ(host.client_result("s1", gen(), "plan", epoch, "approval", "ok").error(), "Stale plan revision");
  // The epoch is right but the phase is not: the request is in "approval" and the result claims
  // "execute". A phase mismatch is reported as a stale claim, not as a stale plan.
  EXPECT_EQ(host.client_result("s1", gen(), "plan", epoch, "execute", "ok").error(), "Stale client claim");

  // This state has the next revision, 2 after 1, and a plan revision that is not a whole number.
  // An approval for a request that names no plan revision has to go through after it.
  ASSERT_TRUE(inbound({{"type", "session.state"},
                       {"sessionId", "s1"},
                       {"payload", {{"revision", 2}, {"planRevision", 2.5}}}}));
  const std::uint64_t other = claim("unversioned", "w");
  EXPECT_TRUE(host.client_result("s1", gen(), "unversioned", other, "approval", "ok"));
}

TEST_F(HarnessClientTest, TheHostCommitsDockChangesItself) {
  invoke("s1", "dock", {{"target", "client"}, {"toolName", "dock_button"}});
  invoke("s1", "other", {{"target", "client"}});
  const std::uint64_t dock_epoch = claim("dock", "w");
  const std::uint64_t other_epoch = claim("other", "w");

  // The returned text is the run the request belongs to, which invoke sets to "run-1" when the
  // test gives none.
  EXPECT_EQ(host.dock_commit("s1", gen(), "dock", dock_epoch), "run-1");
  EXPECT_TRUE(request("s1", "dock").native_commit);
  // The claim epoch is still the right one here. The refusal comes from the native commit: once
  // the host has made the change, a window may no longer report an outcome for it.
  EXPECT_EQ(host.client_result("s1", gen(), "dock", dock_epoch, "execute", "x").error(),
            "Client tool outcome is not replayable");
  // A native commit also rules out abandoning, so the request cannot be settled as unknown from
  // this side.
  EXPECT_EQ(host.abandon_client("s1", gen(), "dock").error(), "Client request is not abandoned");

  EXPECT_EQ(host.dock_commit("s1", gen(), "other", other_epoch).error(), "Not a Dock mutation");
  // The refused dock commit left the request as it was, claimed by its window and without a
  // commit.
  EXPECT_EQ(request("s1", "other").status, RequestStatus::Claimed);
}

TEST_F(HarnessClientTest, AbandoningAfterAReloadReportsAnUnknownOutcome) {
  invoke("s1", "t1", {{"target", "client"}, {"toolName", "create_layer"}});
  // Before any claim there is no work whose outcome could be in doubt, so abandoning is refused.
  EXPECT_EQ(host.abandon_client("s1", gen(), "t1").error(), "Client request is not abandoned");
  const std::uint64_t epoch = claim("t1", "w");
  // Entering the commit is the step that makes the outcome uncertain, since the window may reload
  // before it reports. From here on abandoning is allowed.
  ASSERT_TRUE(host.committing("s1", gen(), "t1", epoch));
  EXPECT_EQ(host.abandon_client("s1", gen() + 1, "t1").error(), "Stale generation");
  EXPECT_EQ(host.abandon_client("s1", gen(), "none").error(), "Unknown request");
  Result<Json> command = host.abandon_client("s1", gen(), "t1");
  ASSERT_TRUE(command) << command.error();
  EXPECT_EQ((*command)["output"]["toolName"], "create_layer");
  EXPECT_EQ((*command)["output"]["error"]["code"], "CLIENT_TOOL_OUTCOME_UNKNOWN");
  EXPECT_EQ((*command)["output"]["error"]["message"], "客户端重载前的操作结果尚未确认。");
  ASSERT_EQ(send(*command), true);
  // Done means settled, not successful. The outcome "unknown" is what sets this request apart from
  // a completed one.
  EXPECT_EQ(request("s1", "t1").status, RequestStatus::Done);
  EXPECT_EQ(request("s1", "t1").outcome, "unknown");
}

TEST_F(HarnessClientTest, KeepsTheLatestApprovalPresentation) {
  invoke("s1", "plan", {{"toolName", "update_plan"}, {"target", "client"}});
  // The generation is optional for this call: leaving it out is accepted, whereas a given one must
  // match, as the stale case below shows. The wait moves the request to the approval phase and
  // stores the presentation as its question.
  EXPECT_EQ(host.waiting("s1", std::nullopt, "plan", {{"title", "Plan"}}), Status());
  EXPECT_EQ(request("s1", "plan").phase, "approval");
  EXPECT_EQ(request("s1", "plan").status, RequestStatus::AwaitingAnswer);
  invoke("s1", "other");
  // The generation is right, but this request was opened with the fixture's default tool and not
  // with update_plan, so it cannot wait for a plan approval.
  EXPECT_EQ(host.waiting("s1", gen(), "other", Json::object()).error(), "Invalid plan wait");
  EXPECT_EQ(host.waiting("s1", gen() + 1, "plan", Json::object()).error(), "Stale harness generation");

  const std::uint64_t epoch = claim("plan", "w");
  const auto present = [&](Json presentation) {
    return host.approval_presentation("s1", gen(), "plan", epoch, presentation);
  };
  // Looks the request up afresh on each call and returns a copy, so every check sees what the
  // latest presentation left behind.
  const auto shown = [&] { return request("s1", "plan").question["planApproval"]["approvalUi"]; };
  // Each case breaks one rule: 61 is just over the limit of 60, "no" is text where a boolean is
  // needed, the time is negative, and the last is not an object at all.
  for (const Json& invalid : {Json{{"remaining", 61}, {"paused", false}, {"updatedAt", 1}},
                              Json{{"remaining", 5}, {"paused", "no"}, {"updatedAt", 1}},
                              Json{{"remaining", 5}, {"paused", false}, {"updatedAt", -1}}, Json("x")})
    EXPECT_EQ(present(invalid).error(), "Invalid approval presentation") << invalid;
  EXPECT_EQ(host.approval_presentation("s1", gen(), "plan", 0, Json::object()).error(),
            "Stale approval presentation");

  ASSERT_TRUE(present({{"remaining", 60}, {"paused", false}, {"updatedAt", 200}}));
  // An older presentation, 100 after 200, is accepted without an error but changes nothing, so 60
  // remains. Reports may arrive out of order, and a late one is no fault of the sender.
  ASSERT_TRUE(present({{"remaining", 10}, {"paused", true}, {"updatedAt", 100}}));
  EXPECT_EQ(shown()["remaining"], 60);
  // An equal time does replace the stored one, so of two reports stamped 200 the later arrival
  // wins and 9 is shown.
  ASSERT_TRUE(present({{"remaining", 9}, {"paused", true}, {"updatedAt", 200}}));
  EXPECT_EQ(shown()["remaining"], 9);
  // The presentation is stored inside the question, under planApproval, and must leave the members
  // given by the wait in place.
  EXPECT_EQ(request("s1", "plan").question["title"], "Plan");
}

TEST_F(HarnessClientTest, AMediaJobHandsItsRasterisationToTheInterface) {
  invoke("s1", "img", {{"target", "server"}, {"arguments", {{"prompt", "a cat"}}}});
  EXPECT_EQ(host.claim("s1", gen(), "img", "w").error(), "Harness question is not claimable");
  // Turns the server's request into one for the interface: it gets a new phase and the drawing as
  // arguments. That phase is what makes the claim below succeed where the one above failed.
  Result<Json> record = host.rasterize("s1", "img", {{"svg", "<svg/>"}});
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ((*record)["type"], "client_tool.request");
  EXPECT_EQ((*record)["payload"]["phase"], "rasterize_image_references");
  EXPECT_EQ((*record)["payload"]["arguments"]["svg"], "<svg/>");

  const std::uint64_t epoch = claim("img", "w");
  EXPECT_EQ(host.rasterized("s1", gen(), "img", epoch + 1).error(), "Stale rasterization claim");
  ASSERT_TRUE(host.rasterized("s1", gen(), "img", epoch));
  // Reporting the drawing hands the request back to the server: it is pending again and its
  // arguments are null, so neither the drawing nor the prompt stays on it.
  EXPECT_EQ(request("s1", "img").phase, "preparing");
  EXPECT_EQ(request("s1", "img").status, RequestStatus::Pending);
  EXPECT_EQ(request("s1", "img").arguments, nullptr);
  // The epoch that was accepted a moment ago is refused now, so one rasterisation cannot be
  // reported twice.
  EXPECT_EQ(host.rasterized("s1", gen(), "img", epoch).error(), "Stale rasterization claim");
}

// Starts no session of its own, because one test looks at the host before any start and the other
// needs its own client configuration.
class HarnessSnapshotTest : public harness_test::HostFixture {};

TEST_F(HarnessSnapshotTest, AnUnknownSessionHasNone) {
  EXPECT_EQ(host.snapshot("s1"), std::nullopt);
  start("s1");
  EXPECT_EQ(host.snapshot("s2"), std::nullopt);
}

TEST_F(HarnessSnapshotTest, AReloadingWindowResumesFromTheSnapshot) {
  // The configuration mixes values to be kept with a generation of -1, which must come out as
  // null, and a token that must not come out at all.
  start("s1", "host",
        {{"serverUrl", "https://corvi.test"},
         {"model", "m"},
         {"nativeSessionGeneration", -1},
         {"sessionToken", "secret"}});
  ASSERT_TRUE(send({{"type", "turn.send"}, {"sessionId", "s1"}, {"runId", "run-1"}}));
  // The five requests differ in target, phase, background flag and deadline so that each list in
  // the snapshot picks a different set of them.
  invoke("s1", "tool", {{"target", "runtime"}});
  invoke("s1", "question", {{"target", "client"}, {"phase", "answer"}});
  invoke("s1", "approval", {{"phase", "approval"}});
  invoke("s1", "bg1", {{"background", true}, {"toolName", "job"}}, "shared");
  invoke("s1", "late", {{"deadlineAt", clock + 1}});
  ASSERT_TRUE(inbound({{"type", "session.state"},
                       {"sessionId", "s1"},
                       {"payload", {{"revision", 7}, {"planRevision", 3}, {"plan", {{"steps", 2}}}}}}));
  ASSERT_TRUE(inbound({{"type", "subagent.started"},
                       {"sessionId", "s1"},
                       {"runId", "run-1"},
                       {"payload", {{"id", "sa"}, {"background", true}}}}));
  ASSERT_TRUE(inbound({{"type", "tool.started"},
                       {"sessionId", "s1"},
                       {"runId", "run-1"},
                       {"payload", {{"toolCallId", "tool"}}}}));
  ASSERT_TRUE(
      inbound({{"type", "usage"}, {"sessionId", "s1"}, {"runId", "run-0"}, {"payload", Json::object()}}));
  ASSERT_TRUE(
      inbound({{"type", "host.control"},
               {"sessionId", "s1"},
               {"payload", {{"controlId", "c1"}, {"kind", "auth.refresh"}, {"deadlineAt", clock + 100}}}}));
  ASSERT_TRUE(
      inbound({{"type", "host.control"},
               {"sessionId", "s1"},
               {"payload", {{"controlId", "c2"}, {"kind", "tool.call"}, {"deadlineAt", clock + 100}}}}));
  // Brings "late" exactly to its deadline, which already counts as expired. The controls have 100
  // to go and stay open.
  clock += 1;

  const Json snapshot = host.snapshot("s1").value();
  const auto ids = [](const Json& requests) {
    std::vector<std::string> out;
    for (const Json& request : requests)
      out.push_back(request["requestId"].get<std::string>());
    return out;
  };
  // The order is that of the invocations. "late" is missing because it has expired.
  EXPECT_EQ(ids(snapshot["pendingTools"]), (std::vector<std::string>{"tool", "question", "approval", "bg1"}));
  EXPECT_EQ(ids(snapshot["clientRequests"]), std::vector<std::string>{"question"});
  EXPECT_EQ(ids(snapshot["pendingQuestions"]), (std::vector<std::string>{"question", "approval"}));
  // The scope is built from the request id, not from its run "shared", so cancelling it does not
  // touch other work of that run.
  EXPECT_EQ(snapshot["backgroundCancellationScopes"], Json{"background-bg1"});
  EXPECT_EQ(snapshot["backgroundAgents"], Json::parse(R"([{"id":"sa","background":true}])"));
  EXPECT_EQ(snapshot["stateRevision"], 7);
  // The registry's revision follows the state's 7 although no state carried a registry, which is
  // why the registry itself is null.
  EXPECT_EQ(snapshot["registryRevision"], 7);
  EXPECT_EQ(snapshot["planRevision"], 3);
  EXPECT_EQ(snapshot["plan"]["steps"], 2);
  EXPECT_EQ(snapshot["registry"], nullptr);
  // The canonical text has its keys sorted, so the comparison does not depend on member order.
  // Known members that the start did not give appear as null, and the token has no member.
  EXPECT_EQ(json_policy::canonical(snapshot["clientConfig"]),
            R"({"accountId":null,"installationId":null,"model":"m","nativeSessionGeneration":null,)"
            R"("serverUrl":"https://corvi.test"})");
  EXPECT_EQ(snapshot["toolExecution"], "host");
  EXPECT_EQ(snapshot["status"], "running");
  EXPECT_EQ(snapshot["lastRunId"], "run-1");
  EXPECT_EQ(snapshot["activeTurn"]["runId"], "run-1");
  EXPECT_EQ(snapshot["toolHistory"].size(), 1u);
  std::vector<std::string> projected;
  for (const Json& record : snapshot["uiProjection"])
    projected.push_back(record["type"].get<std::string>());
  // The projection holds just these two of the events sent. Usage, session state and controls are
  // left out of it.
  EXPECT_EQ(projected, (std::vector<std::string>{"subagent.started", "tool.started"}));
  // Both controls are open and within their deadlines, but the one of kind "tool.call" is not
  // offered to the window.
  ASSERT_EQ(snapshot["controls"].size(), 1u);
  EXPECT_EQ(snapshot["controls"][0]["payload"]["controlId"], "c1");
  // Five invocations and six inbound events make eleven. Numbers 1 to 11 with eleven events kept
  // also mean that the replay has no gap.
  EXPECT_EQ(snapshot["lastSequence"], 11);
  EXPECT_EQ(snapshot["replay"]["firstSequence"], 1);
  EXPECT_EQ(snapshot["replay"]["lastSequence"], 11);
  EXPECT_EQ(snapshot["replay"]["events"].size(), 11u);
  EXPECT_EQ(snapshot["replay"]["truncated"], false);
  // Searches the whole text of the snapshot, so the token would be found in the replay or in any
  // nested member too.
  EXPECT_EQ(snapshot.dump().find("secret"), std::string::npos);

  // After the window's restart of the session the replay is empty, numbering goes on.
  start("s1", "host", {{"nativeSessionGeneration", 2}});
  const Json restarted = host.snapshot("s1").value();
  EXPECT_EQ(restarted["replay"]["events"], Json::array());
  // With no events there is no first number to name, while the last one stays 11 so that a window
  // can tell where numbering continues.
  EXPECT_EQ(restarted["replay"]["firstSequence"], nullptr);
  EXPECT_EQ(restarted["replay"]["lastSequence"], 11);
  EXPECT_EQ(restarted["generation"], generation("s1"));
  EXPECT_EQ(restarted["clientConfig"]["nativeSessionGeneration"], 2);
  // The restart ends the foreground requests, questions and approvals included. The background one
  // goes on and is still pending.
  EXPECT_EQ(ids(restarted["pendingTools"]), std::vector<std::string>{"bg1"});
  EXPECT_EQ(restarted["uiProjection"].size(), 2u);
}

}  // namespace
