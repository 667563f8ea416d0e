// Requests and sessions over their life: settling, expiry, cancellation, the
// request table's bound, remembered controls and sidecar restarts.

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "harness/host_fixture.h"
#include "support/temp_dir.h"

namespace {

using harness_host::Request;
using harness_host::RequestStatus;
using harness_host::SessionStatus;

// Runs session s1 with its trace going to a temporary folder, so that a test can compare two views
// of the same work: the host's tables in memory and the rows written for it. Time moves only when
// a test changes the clock, which makes deadlines exact. Cancelling returns the scopes whose work
// has to be stopped, and the tests compare those lists with the state left in the session.
class HarnessHostTest : public harness_test::HostFixture {
 protected:
  void SetUp() override {
    // The folder is set before the start so that it is in place for whatever the session traces
    // from its beginning.
    host.set_trace_root(traces.path());
    start("s1");
  }

  // The trace's "tool.completed" rows of session s1, by tool id.
  std::map<std::string, Json> completed_rows() {
    std::map<std::string, Json> out;
    // The rows have to be written out first, or the file read below would lack the latest ones.
    write_trace();
    std::istringstream lines(test_support::read_file(traces / "s1.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      Json row = Json::parse(line);
      // A second row for the same tool would overwrite the first, so the size of the map counts
      // tools and not rows.
      if (row["type"] == "tool.completed") out[row["toolUseId"].get<std::string>()] = row;
    }
    return out;
  }

  test_support::TempDir traces;

  // For lists of cancelled scopes whose order is not part of what a test checks. It takes a copy
  // and leaves the caller's list alone.
  std::vector<std::string> sorted(std::vector<std::string> ids) {
    std::ranges::sort(ids);
    return ids;
  }

  // Opens a control with the given payload members.
  void control(const std::string& id, Json payload = Json::object()) {
    // Set after the caller's members, so id and kind win over a payload that names them too. A
    // deadline is passed on as given, even a missing or unusable one.
    payload["controlId"] = id;
    payload["kind"] = "tool.call";
    // A failing ASSERT leaves only this helper. The test that called it runs on, though it is
    // marked as failed.
    ASSERT_TRUE(inbound({{"type", "host.control"}, {"sessionId", "s1"}, {"payload", payload}}));
  }
};

TEST_F(HarnessHostTest, SerialisesARequestWithItsTwentyOneKeysInOrder) {
  // The phase is a number here, not text, and has to fall back to "execute". Members that are not
  // given, such as jobId, show their defaults.
  invoke("s1", "r1",
         {{"toolUseId", "tu-1"},
          {"target", "runtime"},
          {"arguments", {{"layer", 3}}},
          {"planRevision", 4},
          {"billingTurnId", "bt-1"},
          {"deadlineAt", 5},
          {"phase", 7}});
  const Json serialised = request("s1", "r1").to_json();
  std::vector<std::string> keys;
  for (const auto& [key, value] : serialised.items())
    keys.push_back(key);
  // This check is about order, which the comparison below cannot see because canonical text sorts
  // the keys. Both are needed to pin down names, order and values.
  EXPECT_EQ(keys, (std::vector<std::string>{"requestId",
                                            "toolUseId",
                                            "toolName",
                                            "phase",
                                            "target",
                                            "nativeCommit",
                                            "jobId",
                                            "progress",
                                            "attachmentIds",
                                            "arguments",
                                            "planRevision",
                                            "status",
                                            "deadlineAt",
                                            "cancellationRunId",
                                            "billingTurnId",
                                            "runId",
                                            "background",
                                            "claimEpoch",
                                            "clientInstanceId",
                                            "question",
                                            "outcome"}));
  EXPECT_EQ(json_policy::canonical(serialised), json_policy::canonical(Json::parse(R"({
      "requestId":"r1","toolUseId":"tu-1","toolName":"render","phase":"execute","target":"runtime",
      "nativeCommit":false,"jobId":null,"progress":null,"attachmentIds":[],"arguments":{"layer":3},
      "planRevision":4,"status":"pending","deadlineAt":5,"cancellationRunId":"run-1","billingTurnId":"bt-1",
      "runId":"run-1","background":false,"claimEpoch":0,"clientInstanceId":null,"question":null,
      "outcome":null})")));
}

TEST_F(HarnessHostTest, SettlingIsFinal) {
  // A bare request is enough, as settling needs no host. The second call must change neither
  // status nor outcome, or a late cancellation could turn finished work into cancelled work.
  Request request;
  request.settle(RequestStatus::Done, "completed");
  request.settle(RequestStatus::Cancelled, "unknown");
  EXPECT_EQ(request.status, RequestStatus::Done);
  EXPECT_EQ(request.outcome, "completed");
}

TEST_F(HarnessHostTest, ExpiresOverdueRequestsAndLapsedControls) {
  struct Case {
    std::string id;
    std::string phase;
    // Counted from the moment at which expire is called, so 0 is a deadline that falls exactly due
    // and -1 one that has just passed.
    std::int64_t deadline_offset;
    RequestStatus status;
    std::optional<std::string> outcome;
  };
  // A deadline equal to the current time counts as passed. Work that may have begun ends as
  // "unknown", whereas a question or approval that nobody answered ends as "not_started".
  const Case cases[] = {
      {"late-tool", "execute", -1, RequestStatus::Cancelled, "unknown"},
      {"due-tool", "execute", 0, RequestStatus::Cancelled, "unknown"},
      {"future-tool", "execute", 1, RequestStatus::Pending, std::nullopt},
      {"question", "answer", 0, RequestStatus::Cancelled, "not_started"},
      {"approval", "approval", 0, RequestStatus::Cancelled, "not_started"},
  };
  ASSERT_TRUE(send({{"type", "turn.send"}, {"sessionId", "s1"}, {"runId", "run-1"}}));
  for (const Case& c : cases) {
    // The cast makes the sum signed so that the offset -1 lowers it. With the clock at c, the
    // deadlines are c + 9, c + 10 and c + 11.
    invoke("s1", c.id,
           {{"phase", c.phase}, {"deadlineAt", static_cast<std::int64_t>(clock) + 10 + c.deadline_offset}});
  }
  // The first three have no usable deadline: none at all, a negative one and a fraction. The other
  // two lie on either side of the time checked below.
  control("no-deadline");
  control("negative", {{"deadlineAt", -5}});
  control("fraction", {{"deadlineAt", 1.5}});
  control("due", {{"deadlineAt", clock + 10}});
  control("open", {{"deadlineAt", clock + 11}});

  clock += 10;
  host.session("s1")->expire(clock);
  for (const Case& c : cases) {
    EXPECT_EQ(request("s1", c.id).status, c.status) << c.id;
    EXPECT_EQ(request("s1", c.id).outcome, c.outcome) << c.id;
  }
  // The ids come out in alphabetical order and not in the order of opening, so the expected list
  // can be written down without sorting.
  const auto open_controls = [&] {
    std::vector<std::string> open;
    for (const auto& [id, event] : host.session("s1")->controls)
      open.push_back(id);
    return open;
  };
  // A control without a usable deadline is kept as long as a tool call without one.
  EXPECT_EQ(open_controls(), (std::vector<std::string>{"fraction", "negative", "no-deadline", "open"}));
  // The expired requests' tool rows were closed; the future one is still open.
  const std::map<std::string, Json> rows = completed_rows();
  // Four of the five cases are overdue. Expiry must close the trace row as well as the request, or
  // the trace would show the tool as still running.
  EXPECT_EQ(rows.size(), 4u);
  EXPECT_FALSE(rows.contains("future-tool"));
  EXPECT_EQ(rows.at("due-tool")["code"], "HARNESS_TOOL_TIMEOUT");
  EXPECT_EQ(rows.at("due-tool")["outcome"], "unknown");
  EXPECT_EQ(rows.at("question")["code"], "HARNESS_TOOL_TIMEOUT");
  EXPECT_EQ(rows.at("question")["outcome"], "not_started");
  // And lapses in the end.
  clock += 86'400'000;
  // One day, 86,400,000 milliseconds, is enough for the controls without a usable deadline to
  // lapse. "open" goes as well, since its own deadline is long past.
  host.session("s1")->expire(clock);
  EXPECT_EQ(open_controls(), std::vector<std::string>{});
}

TEST_F(HarnessHostTest, CancellingATurnKeepsBackgroundWorkAndClosingEndsAll) {
  ASSERT_TRUE(send({{"type", "turn.send"}, {"sessionId", "s1"}, {"runId", "run-1"}}));
  invoke("s1", "fg");
  // Belongs to no run, which shows up as the empty scope in the list returned by the cancellation.
  invoke("s1", "no-run", Json::object(), std::nullopt);
  invoke("s1", "bg", {{"background", true}});
  control("c1", {{"cancellationRunId", "control-run"}, {"deadlineAt", clock + 1000}});

  // The turn and the request "fg" share "run-1", yet it is listed once. The background request
  // adds no scope because it is not cancelled here.
  EXPECT_EQ(sorted(host.cancel("s1", false)), (std::vector<std::string>{"", "control-run", "run-1"}));
  EXPECT_EQ(host.session("s1")->status, SessionStatus::Cancelled);
  EXPECT_FALSE(host.session("s1")->active_turn);
  EXPECT_EQ(request("s1", "fg").status, RequestStatus::Cancelled);
  EXPECT_EQ(request("s1", "fg").outcome, "unknown");
  EXPECT_EQ(request("s1", "bg").status, RequestStatus::Pending);
  // The trace has to agree with the table: while the background request is pending its tool row
  // stays open, and closing the session ends both.
  EXPECT_TRUE(host.session("s1")->trace.tool_open("bg"));

  // The foreground work is already settled, so closing returns just the scope of the background
  // request, built from its id.
  EXPECT_EQ(host.cancel("s1", true), std::vector<std::string>{"background-bg"});
  EXPECT_EQ(host.session("s1")->status, SessionStatus::Closed);
  EXPECT_EQ(request("s1", "bg").status, RequestStatus::Cancelled);
  EXPECT_FALSE(host.session("s1")->trace.tool_open("bg"));

  // Closing a second time finds nothing left to stop, and an unknown session gives an empty list
  // too, so callers need no check beforehand.
  EXPECT_TRUE(host.cancel("s1", true).empty());
  EXPECT_TRUE(host.cancel("unknown", true).empty());
}

TEST_F(HarnessHostTest, CancelAllClosesEverySession) {
  start("s2");
  ASSERT_TRUE(send({{"type", "turn.send"}, {"sessionId", "s1"}, {"runId", "run-a"}}));
  ASSERT_TRUE(send({{"type", "turn.send"}, {"sessionId", "s2"}, {"runId", "run-b"}}));
  // The scopes of both sessions come back in one list. It is sorted first because the order
  // between sessions is not checked.
  EXPECT_EQ(sorted(host.cancel_all()), (std::vector<std::string>{"run-a", "run-b"}));
  EXPECT_EQ(host.session("s1")->status, SessionStatus::Closed);
  EXPECT_EQ(host.session("s2")->status, SessionStatus::Closed);
}

TEST_F(HarnessHostTest, CancelsAControlToItsRunOrItsCheckScope) {
  control("with-run", {{"cancellationRunId", "tool-run"}, {"deadlineAt", clock + 1000}});
  control("without-run", {{"deadlineAt", clock + 1000}});
  EXPECT_EQ(host.cancel_control("s1", "with-run"), "tool-run");
  // The first cancellation returned the control's run and removed the control. With no run to be
  // found any more, the scope is formed from "check-" and the id.
  EXPECT_EQ(host.cancel_control("s1", "with-run"), "check-with-run");
  EXPECT_EQ(host.cancel_control("s1", "without-run"), "check-without-run");
  // An id that was never opened gets a check scope as well, so this answer does not prove that the
  // control existed. Only an unknown session gives no scope.
  EXPECT_EQ(host.cancel_control("s1", "never"), "check-never");
  EXPECT_EQ(host.cancel_control("unknown", "with-run"), std::nullopt);
  EXPECT_TRUE(host.session("s1")->controls.empty());
}

TEST_F(HarnessHostTest, KeepsOpenRequestsBeyondTheTableBound) {
  // One more than the bound of 500, and all of them still open. None may be dropped, since
  // dropping an open request would lose track of running work.
  for (int i = 0; i < 501; ++i)
    invoke("s1", "r" + std::to_string(i), {{"deadlineAt", clock + 1000}});
  EXPECT_EQ(host.session("s1")->requests.size(), 501u);

  ASSERT_TRUE(
      inbound({{"type", "tool.completed"}, {"sessionId", "s1"}, {"payload", {{"toolCallId", "r7"}}}}));
  ASSERT_TRUE(
      inbound({{"type", "tool.completed"}, {"sessionId", "s1"}, {"payload", {{"toolCallId", "r9"}}}}));
  // Adding a request is what trims the table: 501 plus the new one, less the two settled ones,
  // makes 500.
  invoke("s1", "r501", {{"deadlineAt", clock + 1000}});
  const harness_host::Session& s = *host.session("s1");
  EXPECT_EQ(s.requests.size(), 500u);
  // The order list has to shrink together with the table, or it would keep ids that no longer lead
  // to a request.
  EXPECT_EQ(s.request_order.size(), 500u);
  EXPECT_FALSE(s.requests.contains("r7"));
  EXPECT_FALSE(s.requests.contains("r9"));
  // The oldest request stays because it is open. Age alone does not remove an entry.
  EXPECT_TRUE(s.requests.contains("r0"));
}

TEST_F(HarnessHostTest, ForgetsTheOldestControlIdAfterFiveHundredOthers) {
  // Opens 501 controls, c0 to c500, so the memory of 500 ids has just let go of c0.
  for (int i = 0; i <= 500; ++i)
    control("c" + std::to_string(i), {{"deadlineAt", clock + 1000}});
  // Takes c0 out of the open controls first, so that its acceptance below depends on the
  // remembered ids alone.
  host.cancel_control("s1", "c0");
  EXPECT_TRUE(inbound({{"type", "host.control"},
                       {"sessionId", "s1"},
                       {"payload", {{"controlId", "c0"}, {"deadlineAt", clock + 1000}}}}));
  // The newest id is still remembered, so the same control sent again is refused as a repeat.
  EXPECT_FALSE(inbound({{"type", "host.control"},
                        {"sessionId", "s1"},
                        {"payload", {{"controlId", "c500"}, {"deadlineAt", clock + 1000}}}}));
}

TEST_F(HarnessHostTest, ANewSidecarProcessRenumbersSessionsAndIgnoresTheOldOne) {
  start("s2");
  const std::uint64_t old_epoch = host.epoch();
  const std::uint64_t old_generation = generation("s1");
  EXPECT_EQ(host.advance_epoch(), old_epoch + 1);
  // The two sessions get consecutive new numbers, with s2 holding the one that next_generation()
  // reports and s1 the one before it.
  EXPECT_EQ(generation("s1"), host.next_generation() - 1);
  EXPECT_EQ(generation("s2"), host.next_generation());
  EXPECT_GT(generation("s1"), old_generation);

  // Carries the new generation, so the event itself is valid in both calls below. What decides is
  // the epoch of the process it is said to come from.
  const Json event = {{"type", "session.updated"}, {"sessionId", "s1"}, {"generation", generation("s1")}};
  EXPECT_FALSE(host.event(event, old_epoch));
  EXPECT_TRUE(host.event(event, host.epoch()));
}

TEST_F(HarnessHostTest, ExportsTheSessionTraceFromItsFolder) {
  ASSERT_TRUE(send({{"type", "turn.send"}, {"sessionId", "s1"}, {"runId", "run-1"}}));
  // The export reads from the folder, so the trace has to be written out before it.
  write_trace();
  const Json exported = host.export_trace("s1").value();
  ASSERT_EQ(exported.size(), 1u);
  EXPECT_EQ(exported[0]["name"], "s1.jsonl");
  EXPECT_NE(exported[0]["content"].get<std::string>().find("turn.started"), std::string::npos);
  // The session id becomes part of a file name, so an id that leads out of the folder is refused
  // before anything is read.
  EXPECT_EQ(host.export_trace("../s1").error(), "Invalid trace session");
  host.set_trace_root(std::nullopt);
  // Without a trace folder there is nothing to export, which gives an empty list and not an error.
  EXPECT_EQ(host.export_trace("s1"), Json::array());
}

TEST_F(HarnessHostTest, ReportsContextAndModeOnlyForKnownSessions) {
  start("webview-session", "webview");
  EXPECT_TRUE(host.host_mode("s1"));
  // False is the answer for a webview session and for an unknown one alike. A caller who has to
  // tell them apart needs context, which gives no value for an unknown session.
  EXPECT_FALSE(host.host_mode("webview-session"));
  EXPECT_FALSE(host.host_mode("unknown"));
  EXPECT_EQ(host.context("s1").value()["toolExecution"], "host");
  EXPECT_EQ(host.context("unknown"), std::nullopt);
  // A session created by a command other than a start has no mode yet.
  ASSERT_TRUE(send({{"type", "session.select"}, {"sessionId", "fresh"}}));
  EXPECT_FALSE(host.host_mode("fresh"));
  EXPECT_EQ(host.session("fresh")->status, SessionStatus::Idle);
}

}  // namespace
