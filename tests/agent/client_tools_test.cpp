// The interface's side of client requests through the whole application:
// claim, begin, progress, result and abandon of a client tool, and the Dock
// commit with its expected-state check and cancellation.

#include "files/corvi_files.h"
#include "host_fixture.h"

namespace {

using host_fixture::eventually;
using host_fixture::HostRequests;

constexpr const char* kDock = R"({"buttons":[],"updatedAt":"2026-01-01T00:00:00Z","version":1})";

class ClientTools : public HostRequests {
 protected:
  // The generation start_session gave "s1"; args sends it with each request, so the calls address
  // the running session.
  std::uint64_t generation = 0;
  void SetUp() override {
    HostRequests::SetUp();
    generation = start_session("s1");
  }
  // The three members set here replace members of the same name in `more`.
  Json args(const std::string& request_id, Json more = Json::object()) {
    more["sessionId"] = "s1";
    more["generation"] = generation;
    more["requestId"] = request_id;
    return more;
  }
  // A client tool "<run>-ui" the interface runs.
  void open_client_tool(const std::string& run) {
    emit("s1", run,
         {invoke({{"requestId", run + "-ui"}, {"toolName", "show_notice"}, {"target", "client"}})});
    // A failed ASSERT_TRUE leaves only this helper, not the test that called it.
    ASSERT_TRUE(harness_event("client_tool.request", "s1").is_object());
  }
  // Claims the client request that the turn `run` opened; its claim epoch.
  std::uint64_t claim(const std::string& request_id, const std::string& instance = "ui-1") {
    const auto claimed =
        call("harness_claim_client_tool", args(request_id, {{"clientInstanceId", instance}}));
    EXPECT_TRUE(claimed)
        << claimed.error() << "\n"
        << manager.with_host([](harness_host::HarnessHost& host) { return host.snapshot("s1"); })->dump();
    // A refused claim gives 0, which lets the test run on after the failed expectation. The
    // progress check below uses 0 as a stale epoch.
    return claimed ? (*claimed)["claimEpoch"].get<std::uint64_t>() : 0;
  }
};

TEST_F(ClientTools, ClaimBeginProgressResult) {
  open_client_tool("c1");
  // A malformed session id is an error, while a well-formed id of no session answers null.
  EXPECT_EQ(call("harness_snapshot", {{"sessionId", "a/b"}}).error(), "Invalid harness session ID");
  EXPECT_EQ(*call("harness_snapshot", {{"sessionId", "nobody"}}), Json());
  EXPECT_EQ(call("harness_claim_client_tool", args("c1.ui", {{"clientInstanceId", "ui-1"}})).error(),
            "Invalid harness client request");

  // Claiming again from the same instance keeps the epoch, and another instance takes the request
  // over with the next one. From here on "ui-2" holds the claim and `epoch` is out of date.
  const std::uint64_t epoch = claim("c1-ui");
  EXPECT_EQ(claim("c1-ui"), epoch);
  const std::uint64_t taken = claim("c1-ui", "ui-2");
  EXPECT_EQ(taken, epoch + 1);
  const Json progress = {
      {"type", "tool.progress"}, {"callId", "c1-ui"}, {"progress", 0.5}, {"phase", "generating"}};
  EXPECT_EQ(
      call("harness_client_tool_progress", args("c1-ui", {{"claimEpoch", 0}, {"event", progress}})).error(),
      "Stale client progress");
  // Sent with the current epoch, so only the value 1.5 can be the reason for the refusal.
  Json bad = progress;
  bad["progress"] = 1.5;
  EXPECT_EQ(
      call("harness_client_tool_progress", args("c1-ui", {{"claimEpoch", taken}, {"event", bad}})).error(),
      "Invalid client progress");
  EXPECT_EQ(
      *call("harness_client_tool_progress", args("c1-ui", {{"claimEpoch", taken}, {"event", progress}})),
      Json());
  // Three progress calls were made, but the two refused ones must not have sent an event.
  EXPECT_EQ(count_events("corvi-harness-event", "client_tool.progress"), 1U);
  EXPECT_EQ(*call("harness_begin_client_tool", args("c1-ui", {{"claimEpoch", taken}})), Json());

  const Json output = {{"ok", true}, {"shown", true}};
  // The former holder's result is refused even though the request has begun and the output is the
  // same; the request stays open for the current holder.
  EXPECT_EQ(call("harness_client_tool_result",
                 args("c1-ui", {{"claimEpoch", epoch}, {"phase", "execute"}, {"output", output}}))
                .error(),
            "Stale client claim");
  EXPECT_EQ(*call("harness_client_tool_result",
                  args("c1-ui", {{"claimEpoch", taken}, {"phase", "execute"}, {"output", output}})),
            Json());
  Json reply = received("tool.result", "requestId", "c1-ui");
  // Compared in canonical form, so the order of members does not matter.
  EXPECT_EQ(json_policy::canonical(reply["output"]), json_policy::canonical(output));
  EXPECT_EQ(reply["hostResult"], true);
}

// Begin is the turning point: before it a request can be claimed but not abandoned, after it the
// reverse holds.
TEST_F(ClientTools, AbandonOnlyACommittingRequest) {
  open_client_tool("a1");
  const std::uint64_t epoch = claim("a1-ui");
  EXPECT_EQ(call("harness_abandon_client_tool", args("a1-ui")).error(), "Client request is not abandoned");
  EXPECT_EQ(*call("harness_begin_client_tool", args("a1-ui", {{"claimEpoch", epoch}})), Json());
  EXPECT_EQ(call("harness_claim_client_tool", args("a1-ui", {{"clientInstanceId", "ui-2"}})).error(),
            "Harness question is not claimable");
  EXPECT_EQ(*call("harness_abandon_client_tool", args("a1-ui")), Json());
  // Once begun, the tool may or may not have taken effect, so the turn is told the outcome is
  // unknown rather than that the tool failed.
  Json output = received("tool.result", "requestId", "a1-ui")["output"];
  EXPECT_EQ(output["error"]["code"], "CLIENT_TOOL_OUTCOME_UNKNOWN");
  EXPECT_EQ(output["execution"]["outcome"], "unknown");
}

TEST_F(ClientTools, DockCommitChecksTheExpectedDockAndCancellation) {
  const auto dock_request = [&](const std::string& run) {
    emit("s1", run,
         {invoke({{"requestId", run + "-dock"}, {"toolName", "dock_button"}, {"target", "client"}})});
    // The request reaches the host some time after the emit, so the claim is tried until it
    // succeeds.
    EXPECT_TRUE(eventually([&] {
      return call("harness_claim_client_tool", args(run + "-dock", {{"clientInstanceId", "ui-1"}}))
          .has_value();
    }));
  };
  const auto commit = [&](const std::string& run, Json more) {
    // Each request is claimed by a single instance, so its epoch is still that of the first claim.
    more["claimEpoch"] = 1;
    more["accountId"] = "__local__";
    more["content"] = kDock;
    more["output"] = {{"ok", true}, {"dock", "saved"}};
    return call("harness_commit_dock", args(run + "-dock", std::move(more)));
  };
  dock_request("d1");
  // A wrong account is refused without closing the request: the next commit for "d1" still gets as
  // far as the check of the expected Dock.
  EXPECT_EQ(call("harness_commit_dock",
                 args("d1-dock",
                      {{"claimEpoch", 1}, {"accountId", "other"}, {"content", "x"}, {"output", nullptr}}))
                .error(),
            "Dock account changed");
  EXPECT_EQ(commit("d1", {{"expected", "- Old\n"}}).error(), "Dock changed before commit");
  // The failed check also answers the tool call, which is why the next case opens a request of its
  // own.
  EXPECT_EQ(received("tool.result", "requestId", "d1-dock")["output"]["error"]["code"], "DOCK_WRITE_FAILED");

  // The account may hold a Dock already; the next changes are based on it.
  const Json stored =
      corvi_files::memory_sync_snapshot(app.handle(), "__local__")->at("files").value("dock", Json());
  // With no Dock stored, `expected` is left out altogether rather than sent as null.
  const Json based_on = stored.is_string() ? Json{{"expected", stored}} : Json::object();
  dock_request("d2");
  // The expected Dock is right this time, leaving the cancelled run as the reason for the refusal.
  run_registry::RUN_REGISTRY().cancel("d2");
  EXPECT_EQ(commit("d2", based_on).error(), "Dock operation cancelled");
  EXPECT_EQ(received("tool.result", "requestId", "d2-dock")["output"]["error"]["classification"],
            "unknown_outcome");

  dock_request("d3");
  // `based_on` was read before the cancelled commit, so its success here also shows that "d2" left
  // the stored Dock unchanged.
  const auto written = commit("d3", based_on);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, Json(kDock));
  Json reply = received("tool.result", "requestId", "d3-dock");
  EXPECT_EQ(json_policy::canonical(reply["output"]), R"({"dock":"saved","ok":true})");
  EXPECT_EQ(reply["hostResult"], true);
  EXPECT_TRUE(app.wait_for_event("corvi-memory-changed").has_value());
}

}  // namespace
