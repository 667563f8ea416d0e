// Host requests of a host-mode session through the whole application: the
// runtime route, the failure answers, billing with a sign-in refresh through
// the interface, and a server media request whose references wait for the
// interface's rasterisation.

#include "fakes/fake_corvi_server/fake_corvi_server.h"
#include "host_fixture.h"
#include "tools/host_bridge.h"

namespace {

using host_fixture::HostRequests;
using namespace std::chrono_literals;
using json_policy::canonical;

TEST_F(HostRequests, RuntimeToolIsAnsweredOnTheHost) {
  start_session("s1");
  // The second argument is the run's id, the same name a later test passes to
  // RUN_REGISTRY().cancel. The reply is matched by the request id instead, so the two may differ.
  emit("s1", "rt1",
       {invoke({{"requestId", "q1"},
                {"toolName", "get_project"},
                {"target", "runtime"},
                {"arguments", {{"detail", "info"}}}})});
  const Json reply = received("tool.result", "requestId", "q1");
  // Stops the test when no reply came, before the lines below read keys from it.
  ASSERT_TRUE(reply.is_object());
  EXPECT_EQ(reply["hostResult"], true);
  EXPECT_EQ(reply["rebaseBackground"], nullptr);
  EXPECT_EQ(reply["output"]["toolName"], "get_project");
  EXPECT_EQ(reply["output"]["result"]["ok"], true) << reply.dump();
  // The interface saw the request as host activity only.
  EXPECT_EQ(count_events("corvi-harness-event", "tool.invoke"), 0U);
  // Only a lower bound: how many activity events one request causes is not fixed here. Both counts
  // are read after the reply, when the request has been carried out.
  EXPECT_GE(count_events("corvi-harness-event", "activity"), 1U);
}

TEST_F(HostRequests, FailuresAnswerHostExecutionFailed) {
  start_session("s1");
  // Without the run they serve, neither request can be carried out.
  // Without the run it serves, the tool request cannot be carried out; nor
  // billing without the session's server.
  Json tool = invoke({{"requestId", "q1"}, {"toolName", "get_project"}, {"target", "runtime"}});
  // The run id lies at the top level of the event, beside the payload, so erasing it leaves the
  // request itself whole and only its owner unknown.
  tool.erase("runId");
  // Both requests travel in one emit and fail separately: each gets its own answer, found by
  // requestId for the tool and by controlId for the control.
  emit("s1", "f1",
       {tool, invoke({{"controlId", "c1"}, {"kind", "billing.register"}, {"turnId", "t1"}}, "host.control")});
  const Json tool_reply = received("tool.result", "requestId", "q1");
  EXPECT_EQ(tool_reply["output"]["error"]["code"], "HOST_EXECUTION_FAILED");
  EXPECT_EQ(tool_reply["output"]["error"]["message"], "Missing owning run");
  // The outcome is "unknown" for a request that failed in execution, while the cancelled one at
  // the end of this test reports "not_started".
  EXPECT_EQ(tool_reply["output"]["execution"], (Json{{"outcome", "unknown"}}));
  EXPECT_EQ(tool_reply["hostResult"], true);
  const Json control_reply = received("host.control.result", "controlId", "c1");
  EXPECT_EQ(control_reply["output"]["error"]["code"], "HOST_EXECUTION_FAILED");
  // The hostResult mark belongs to the tool's reply; the control's answer goes without it.
  EXPECT_FALSE(control_reply.contains("hostResult"));

  // Only the three targets are routed, compared exactly.
  const Json wrong = {{"type", "tool.invoke"},
                      {"sessionId", "s1"},
                      {"runId", "r1"},
                      {"payload", {{"requestId", "q3"}, {"toolName", "get_project"}, {"target", "Runtime"}}}};
  // Called directly rather than through emit, so the refusal comes back as the Result's error and
  // not as a reply event. "Runtime" differs from the valid "runtime" only in its first letter.
  EXPECT_EQ(harness_execution::execute(app.handle(), wrong, nullptr).error(),
            "Invalid host execution target");

  // A run cancelled before its request starts answers without running it.
  run_registry::RUN_REGISTRY().cancel("f2");
  // The cancel above has to come first: it names a run that has not been seen yet, and the request
  // arriving under "f2" must still find it cancelled.
  emit("s1", "f2", {invoke({{"requestId", "q2"}, {"toolName", "get_project"}, {"target", "runtime"}})});
  EXPECT_EQ(canonical(received("tool.result", "requestId", "q2")["output"]),
            canonical(Json{{"ok", false},
                           {"toolName", "get_project"},
                           {"error", {{"code", "TOOL_CANCELLED"}, {"message", "Run cancelled"}}},
                           {"execution", {{"outcome", "not_started"}}}}));
}

// A session whose server refuses its turn registration with 401, so that each billing request
// leads the host to ask the interface for a new token.
class BillingRequests : public HostRequests {
 protected:
  fake_corvi_server::FakeCorviServer server;
  // Returned by start_session; answers sent back through harness_control_result must carry it
  // together with the session id.
  std::uint64_t generation = 0;

  void SetUp() override {
    HostRequests::SetUp();
    ASSERT_TRUE(server.running());
    // Bounds how long the host waits for the interface's token. A test that wants another limit
    // sets it before it registers a turn.
    tools_state.config.auth_refresh_wait = 2s;
    generation = start_session(
        "s1",
        {{"serverUrl", server.base_url()}, {"model", "m"}, {"installationId", "i"}, {"sessionToken", "old"}});
    // The pattern covers any session id, so it matches /api/sessions/s1/turn. A test that wants a
    // later call to succeed clears the script first.
    server.script("POST", "/api/sessions/[^/]+/turn", {.status = 401, .body = R"({"code":"unauthorized"})"});
  }
  void register_turn(const std::string& control_id) {
    // Each control gets a run of its own: "b1" is sent under run "r-b1".
    emit("s1", "r-" + control_id,
         {invoke({{"controlId", control_id}, {"kind", "billing.register"}, {"turnId", "t1"}},
                 "host.control")});
  }
  // The Authorization values of the turn calls in the order the server lists them, so a test sees
  // both how often the host called and with which token.
  std::vector<std::string> tokens() {
    std::vector<std::string> sent;
    for (const auto& request : server.requests())
      if (request.path == "/api/sessions/s1/turn") sent.push_back(request.headers.at("authorization"));
    return sent;
  }
};

TEST_F(BillingRequests, UnauthorizedCallIsRepeatedWithTheInterfacesToken) {
  register_turn("b1");
  const Json control = harness_event("host.control");
  ASSERT_EQ(control["payload"]["kind"], "auth.refresh");
  // The host makes this id for its own question to the interface; it is not the "b1" of the
  // request being served. The answer below must quote it.
  const std::string control_id = control["payload"]["controlId"];
  EXPECT_TRUE(control_id.starts_with("host-auth-"));
  // Must precede the answer: the new token lets the host repeat the call at once, and the repeat
  // would meet the 401 again if the script were still in place.
  server.clear_scripts();
  EXPECT_EQ(*call("harness_control_result", {{"sessionId", "s1"},
                                             {"generation", generation},
                                             {"controlId", control_id},
                                             {"output", {{"sessionToken", "new"}}}}),
            Json());
  EXPECT_EQ(received("host.control.result", "controlId", "b1")["output"], (Json{{"ok", true}}));
  // Exactly two calls: the refused one with the session's token and one repeat with the
  // interface's. A further retry would fail this comparison.
  EXPECT_EQ(tokens(), (std::vector<std::string>{"Bearer old", "Bearer new"}));

  EXPECT_EQ(
      call("harness_control_result",
           {{"sessionId", "s1"}, {"generation", generation}, {"controlId", "bad id"}, {"output", nullptr}})
          .error(),
      "Invalid host control ID");
}

TEST_F(BillingRequests, RefreshTimesOutOrIsInterrupted) {
  // Replaces the 2 s of SetUp before the request is made. Nobody answers the refresh here, so the
  // test sits through this whole wait.
  tools_state.config.auth_refresh_wait = 100ms;
  register_turn("b1");
  const Json answer = received("host.control.result", "controlId", "b1")["output"];
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["error"]["code"], "BILLING_REGISTRATION_FAILED");
  // The answer holds two errors: the control's own failure above, and under backendError the
  // server's refusal with its status. The code there is "auth_required", not the "unauthorized" of
  // the scripted body.
  EXPECT_EQ(answer["backendError"]["code"], "auth_required");
  EXPECT_EQ(answer["backendError"]["status"], 401);
  // With no new token there is no repeat, so the server saw only the first call.
  EXPECT_EQ(tokens().size(), 1U);

  // A waiter ended without an answer interrupts the refresh.
  tools_state.config.auth_refresh_wait = 10s;
  const Json event = {{"type", "host.control"},
                      {"sessionId", "s1"},
                      {"generation", generation},
                      {"runId", "r9"},
                      {"payload", {{"controlId", "b9"}, {"kind", "billing.register"}}}};
  // Written by the thread below and read only after join, which makes the value visible here
  // without a lock.
  std::optional<Result<std::string>> refreshed;
  // refresh_token blocks until its waiter ends, so it runs on its own thread while this one plays
  // the interface.
  std::thread refresh([&] { refreshed = host_bridge::refresh_token(app.handle(), event, "old"); });
  // Index 1 passes over the refresh request of the first half of the test, which is at index 0.
  const Json control = harness_event("host.control", "s1", 1);
  ASSERT_TRUE(control.is_object());
  // Waiters are keyed by session and control id. Removing this one ends the wait well before the
  // 10 s limit, so the error tells an interruption from a timeout.
  tools_state.auth_refresh_waiters.remove({"s1", control["payload"]["controlId"]});
  refresh.join();
  EXPECT_EQ(refreshed->error(), "Authentication refresh interrupted");
}

TEST_F(HostRequests, ServerMediaWaitsForTheInterfacesRasterisation) {
  // No fake server is started: staging and the job loop are both replaced below.
  const std::uint64_t generation = start_session("s1", {{"serverUrl", "http://127.0.0.1:1"}, {"model", "m"}});
  // The media subsystem's staging: asks the interface to rasterise and waits.
  tools_state.neighbours.media.stage_references =
      [this](const framework::AppHandle& handle, const Json& event,
             const backend_client::BackendCommandConfig&, const std::optional<std::string>&, Json request,
             const CancelToken& token) -> Result<Json> {
    const std::string request_id = event["payload"]["requestId"];
    // The waiter is registered before the request is emitted, so even an immediate answer finds
    // it.
    auto waiter = tools_state.rasterization_waiters.insert({"s1", request_id});
    CORVI_TRY(record, manager.with_host([&](harness_host::HarnessHost& host) {
      return host.rasterize("s1", request_id, Json{{"references", {"logo.svg"}}});
    }));
    // The record is made inside with_host but sent after that call has returned.
    CORVI_TRY_STATUS(host_bridge::emit_harness_event(handle, record));
    // Ends with the picture, after 10 s, or when the token is cancelled; the last two become the
    // same error.
    auto png = waiter.recv_until(std::chrono::steady_clock::now() + 10s, &token);
    if (png.status != WaitStatus::Ready) return fail("Rasterization interrupted");
    // The request was taken by value; this changed copy is what the job loop receives as
    // job.request.
    request["rasterized"] = *png.value;
    return request;
  };
  tools_state.neighbours.media.job_loop = [](const tools::MediaJob& job) -> Result<Json> {
    // The id is set only on the tracking and is absent from the returned value, yet the final
    // reply contains "J" beside the result: the host joins the two.
    job.tracking->set("jobId", "J");
    return Json{{"hostMedia", {{"result", job.request["rasterized"]}}}};
  };

  // An absolute time in milliseconds, 20 s ahead, which leaves room for the 10 s the staging may
  // wait.
  const std::uint64_t deadline = harness_host::now_ms() + 20'000;
  emit("s1", "m1",
       {invoke({{"requestId", "m1"},
                {"toolName", "generate_image"},
                {"target", "server"},
                {"deadlineAt", deadline},
                {"arguments", {{"request", {{"prompt", "a logo"}}}}}})});
  const Json asked = harness_event("client_tool.request", "s1");
  ASSERT_TRUE(asked.is_object());
  // The interface has to claim the request before answering it, because the result must carry the
  // claimEpoch that the claim returns.
  const auto claimed = call(
      "harness_claim_client_tool",
      {{"sessionId", "s1"}, {"generation", generation}, {"requestId", "m1"}, {"clientInstanceId", "ui-1"}});
  ASSERT_TRUE(claimed) << claimed.error();
  const Json result = {{"sessionId", "s1"},
                       {"generation", generation},
                       {"requestId", "m1"},
                       {"claimEpoch", (*claimed)["claimEpoch"]},
                       {"phase", "rasterize_image_references"},
                       {"output", {{"png", "iVBOR"}}}};
  EXPECT_EQ(*call("harness_client_tool_result", result), Json());

  const Json reply = received("tool.result", "requestId", "m1");
  EXPECT_EQ(canonical(reply["output"]),
            canonical(Json{{"hostMedia", {{"jobId", "J"}, {"result", {{"png", "iVBOR"}}}}}}));
  // The same result sent twice: the first delivery ended the wait, so the duplicate is refused.
  EXPECT_EQ(call("harness_client_tool_result", result).error(), "Rasterization no longer pending");
}

TEST_F(HostRequests, ServerMediaWithoutTimeAnswersTimeout) {
  start_session("s1", {{"serverUrl", "http://127.0.0.1:1"}, {"model", "m"}});
  // Unlike the request in the test above, this one is given no deadlineAt, and it is answered as
  // having run out of time.
  emit("s1", "t1", {invoke({{"requestId", "m1"}, {"toolName", "generate_3d"}, {"target", "server"}})});
  // The jobId is present but null, since no job was created.
  EXPECT_EQ(canonical(received("tool.result", "requestId", "m1")["output"]),
            canonical(Json{{"hostMedia",
                            {{"kind", "timeout"},
                             {"jobId", nullptr},
                             {"job", {{"error", {{"code", "media_request_failed"}}}}}}}}));
  EXPECT_EQ(count_events("corvi-harness-event", "media.progress"), 0U);
}

}  // namespace
