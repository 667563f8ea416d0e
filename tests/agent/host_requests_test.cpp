// Host requests of a host-mode session through the whole application: the
// runtime route, the failure answers, billing with a sign-in refresh through
// the interface, and a server media request whose references wait for the
// interface's rasterisation.

#include "agent/host_bridge.h"
#include "agent/session_project.h"
#include "fakes/fake_corvi_server/fake_corvi_server.h"
#include "files/corvi_files.h"
#include "host_fixture.h"
#include "runtime/fake_runtime.h"
#include "runtime/runtime_launch.h"

namespace {

using host_fixture::HostRequests;
using namespace std::chrono_literals;
using json_policy::canonical;

// The fake runtime in place of the stand-in, with `script`: it keeps what it
// was sent.
class FakeRuntime {
 public:
  // Puts a manager with its own launcher into the application's state. The launcher holds its own
  // reference to the shared record and stores each connection it opens there, so received() can
  // ask the runtime what it was sent.
  FakeRuntime(const framework::AppHandle& app, Json script, runtime_sidecar::SidecarConfig config = {})
      : manager(runtime_sidecar::SidecarManager::create(
            [launched = launched_, script = std::move(script)] {
              auto connection = mcp_client::McpConnection::spawn(fake_runtime::launch(script));
              if (connection) {
                // The manager may launch from a thread other than the test's, so the record is
                // guarded on both sides.
                const std::lock_guard lock(launched->mutex);
                launched->last = *connection;
              }
              return connection;
            },
            std::move(config))) {
    (void)runtime_launch::sidecar(app);
    // The result of try_state is used unchecked, so the call above must already have put the state
    // in place.
    app.try_state<runtime_launch::SidecarState>()->manager = manager;
  }
  // The destructor shuts the manager down and drops the connection, which a copy would do while
  // the original is still in use.
  FakeRuntime(const FakeRuntime&) = delete;
  FakeRuntime& operator=(const FakeRuntime&) = delete;
  // The application keeps the manager, and with it the launcher: the last
  // connection goes here, so its readers are joined with it.
  ~FakeRuntime() {
    // The manager stops first, so the connection dropped next is no longer in use by it. The lock
    // guards the record against the launcher.
    manager->shutdown_blocking();
    const std::lock_guard lock(launched_->mutex);
    launched_->last.reset();
  }

  // The messages of `method` the last runtime started has received.
  std::vector<Json> received(std::string_view method) const {
    // Takes a reference under the lock and reads through it afterwards: the connection stays alive
    // even if a new launch replaces it, and the launcher is not held up while the messages are
    // fetched.
    std::shared_ptr<mcp_client::McpConnection> connection;
    {
      const std::lock_guard lock(launched_->mutex);
      connection = launched_->last;
    }
    // Before the first launch there is nothing to ask, which reads as no messages, so tests can
    // poll from the start.
    if (!connection) return {};
    return fake_runtime::received(*connection, method);
  }

 private:
  // Held by shared pointer because the launcher lives as long as the application keeps the
  // manager, which can be longer than this object.
  struct Launched {
    std::mutex mutex;
    std::shared_ptr<mcp_client::McpConnection> last;
  };
  // Must stay above manager: members are initialised in order of declaration, and the launcher
  // given to the manager copies this pointer.
  const std::shared_ptr<Launched> launched_ = std::make_shared<Launched>();

 public:
  // Shared with the application's state. Tests use it to reach the manager directly, for instance
  // to load the tool list in advance.
  const std::shared_ptr<runtime_sidecar::SidecarManager> manager;
};

TEST_F(HostRequests, RuntimeToolIsAnsweredOnTheHost) {
  start_session("s1");
  // The sidecar writes the request and the host answers it on the same channel, so the reply is
  // looked for among the lines the sidecar received.
  emit("s1", "rt1",
       {invoke({{"requestId", "q1"},
                {"toolName", "get_project"},
                {"target", "runtime"},
                {"arguments", {{"detail", "info"}}}})});
  Json reply = received("tool.result", "requestId", "q1");
  ASSERT_TRUE(reply.is_object());
  // Marks an answer made by the host. Replies to tool requests carry it; replies to controls do
  // not.
  EXPECT_EQ(reply["hostResult"], true);
  EXPECT_EQ(reply["rebaseBackground"], nullptr);
  EXPECT_EQ(reply["output"]["toolName"], "get_project");
  EXPECT_EQ(reply["output"]["result"]["ok"], true) << reply.dump();
  // The interface saw the request as host activity only.
  EXPECT_EQ(count_events("corvi-harness-event", "tool.invoke"), 0U);
  EXPECT_GE(count_events("corvi-harness-event", "activity"), 1U);
}

TEST_F(HostRequests, FailuresAnswerHostExecutionFailed) {
  start_session("s1");
  // Without the run they serve, neither request can be carried out.
  // Without the run it serves, the tool request cannot be carried out; nor
  // billing without the session's server.
  Json tool = invoke({{"requestId", "q1"}, {"toolName", "get_project"}, {"target", "runtime"}});
  // invoke() fills in a run, so it has to be taken out again to get a request without an owner.
  tool.erase("runId");
  emit("s1", "f1",
       {tool, invoke({{"controlId", "c1"}, {"kind", "billing.register"}, {"turnId", "t1"}}, "host.control")});
  Json tool_reply = received("tool.result", "requestId", "q1");
  EXPECT_EQ(tool_reply["output"]["error"]["code"], "HOST_EXECUTION_FAILED");
  EXPECT_EQ(tool_reply["output"]["error"]["message"], "Missing owning run");
  // The outcome is unknown here, unlike the cancelled request further down, which is known not to
  // have started.
  EXPECT_EQ(tool_reply["output"]["execution"], (Json{{"outcome", "unknown"}}));
  EXPECT_EQ(tool_reply["hostResult"], true);
  Json control_reply = received("host.control.result", "controlId", "c1");
  EXPECT_EQ(control_reply["output"]["error"]["code"], "HOST_EXECUTION_FAILED");
  EXPECT_FALSE(control_reply.contains("hostResult"));

  // Only the three targets are routed, compared exactly.
  const Json wrong = {{"type", "tool.invoke"},
                      {"sessionId", "s1"},
                      {"runId", "r1"},
                      {"payload", {{"requestId", "q3"}, {"toolName", "get_project"}, {"target", "Runtime"}}}};
  EXPECT_EQ(harness_execution::execute(app.handle(), wrong, nullptr).error(),
            "Invalid host execution target");

  // A run cancelled before its request starts answers without running it.
  run_registry::RUN_REGISTRY().cancel("f2");
  emit("s1", "f2", {invoke({{"requestId", "q2"}, {"toolName", "get_project"}, {"target", "runtime"}})});
  // Compares the whole output, so an additional field would fail the test as well.
  EXPECT_EQ(canonical(received("tool.result", "requestId", "q2")["output"]),
            canonical(Json{{"ok", false},
                           {"toolName", "get_project"},
                           {"error", {{"code", "TOOL_CANCELLED"}, {"message", "Run cancelled"}}},
                           {"execution", {{"outcome", "not_started"}}}}));
}

TEST_F(HostRequests, EveryRequestIsAnsweredWhateverBecomesOfItsExecutor) {
  start_session("s1");
  // A control without a deadline of its own is kept until its reply.
  Json control =
      invoke({{"controlId", "c1"}, {"kind", "billing.register"}, {"turnId", "t1"}}, "host.control");
  // invoke() gives controls a deadline 60 s ahead; without one the host must still keep the
  // control until it is answered.
  control["payload"].erase("deadlineAt");
  emit("s1", "e1", {control});
  EXPECT_EQ(received("host.control.result", "controlId", "c1")["output"]["error"]["code"],
            "HOST_EXECUTION_FAILED");

  // An executor that throws still answers.
  manager.set_executor(
      [](const Json&, const Json&, const harness_sidecar::HostReply&) { throw std::runtime_error("boom"); });
  emit("s1", "e2", {invoke({{"requestId", "q1"}, {"toolName", "get_project"}, {"target", "runtime"}})});
  const Json reply = received("tool.result", "requestId", "q1");
  EXPECT_EQ(reply["output"]["error"]["code"], "TOOL_INTERNAL_ERROR") << reply;
  // The exception's own text is passed on after a fixed beginning, so the cause can be seen in the
  // answer.
  EXPECT_EQ(reply["output"]["error"]["message"], "background task failed: boom");
  // An executor may have done part of its work before it threw, so the outcome cannot be given as
  // "not started".
  EXPECT_EQ(reply["output"]["execution"]["outcome"], "unknown");
}

// Each test starts with a session whose token the server refuses. A registration therefore leads
// to a sign-in refresh, and the tests differ in how that refresh ends.
class BillingRequests : public HostRequests {
 protected:
  fake_corvi_server::FakeCorviServer server;
  std::uint64_t generation = 0;

  void SetUp() override {
    HostRequests::SetUp();
    ASSERT_TRUE(server.running());
    tools_state.config.auth_refresh_wait = 2s;
    // The session begins with the token "old", so the headers the server records tell the first
    // try from a repeat.
    generation = start_session(
        "s1",
        {{"serverUrl", server.base_url()}, {"model", "m"}, {"installationId", "i"}, {"sessionToken", "old"}});
    // The path is a pattern that fits any session. The refusal holds until a test clears the
    // scripts.
    server.script("POST", "/api/sessions/[^/]+/turn", {.status = 401, .body = R"({"code":"unauthorized"})"});
  }
  // Sends the control and returns at once. The registration runs in the application, so the test
  // can answer the refresh it triggers.
  void register_turn(const std::string& control_id) {
    emit("s1", "r-" + control_id,
         {invoke({{"controlId", control_id}, {"kind", "billing.register"}, {"turnId", "t1"}},
                 "host.control")});
  }
  // The authorization headers in order of arrival: their number is the number of tries, and their
  // values show which token each one used.
  std::vector<std::string> tokens() {
    std::vector<std::string> sent;
    for (const auto& request : server.requests())
      if (request.path == "/api/sessions/s1/turn") sent.push_back(request.headers.at("authorization"));
    return sent;
  }
};

TEST_F(BillingRequests, UnauthorizedCallIsRepeatedWithTheInterfacesToken) {
  register_turn("b1");
  // The refresh is a control of its own, with an ID made by the host. The registration b1 stays
  // unanswered until it is done.
  Json control = harness_event("host.control");
  ASSERT_EQ(control["payload"]["kind"], "auth.refresh");
  const std::string control_id = control["payload"]["controlId"];
  EXPECT_TRUE(control_id.starts_with("host-auth-"));
  // Must come before the token is handed over: the repeat goes out as soon as the token arrives
  // and would otherwise meet the 401 again.
  server.clear_scripts();
  EXPECT_EQ(*call("harness_control_result", {{"sessionId", "s1"},
                                             {"generation", generation},
                                             {"controlId", control_id},
                                             {"output", {{"sessionToken", "new"}}}}),
            Json());
  EXPECT_EQ(received("host.control.result", "controlId", "b1")["output"], (Json{{"ok", true}}));
  // One try with each token: the refused call is repeated once and no more.
  EXPECT_EQ(tokens(), (std::vector<std::string>{"Bearer old", "Bearer new"}));

  // An ID with a space is malformed and is refused for its form, so the message differs from that
  // for a control nobody waits for.
  EXPECT_EQ(
      call("harness_control_result",
           {{"sessionId", "s1"}, {"generation", generation}, {"controlId", "bad id"}, {"output", nullptr}})
          .error(),
      "Invalid host control ID");
}

TEST_F(BillingRequests, ARefreshThatTimesOutAnswersAuthRequired) {
  // Replaces the 2 s of the fixture so that the test, which never answers the refresh, ends
  // quickly.
  tools_state.config.auth_refresh_wait = 100ms;
  register_turn("b1");
  Json answer = received("host.control.result", "controlId", "b1")["output"];
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["error"]["code"], "BILLING_REGISTRATION_FAILED");
  // The backend error says that a sign-in is needed and keeps the status of the refused call,
  // while the outer code names the step that failed.
  EXPECT_EQ(answer["backendError"]["code"], "auth_required");
  EXPECT_EQ(answer["backendError"]["status"], 401);
  // Without a new token there is nothing to repeat the call with, so the server saw the first try
  // alone.
  EXPECT_EQ(tokens().size(), 1U);
}

TEST_F(BillingRequests, ARefreshWhoseWaiterEndsWithoutAnAnswerIsInterrupted) {
  // Far longer than the test needs, so the wait ends through the removed waiter and not through
  // its time limit, which would give another error.
  tools_state.config.auth_refresh_wait = 10s;
  // Built by hand because refresh_token is called directly, without the sidecar. Session and
  // generation are those of the running session.
  const Json event = {{"type", "host.control"},
                      {"sessionId", "s1"},
                      {"generation", generation},
                      {"runId", "r9"},
                      {"payload", {{"controlId", "b9"}, {"kind", "billing.register"}}}};
  // Written by the thread and read after join(), so it needs no lock. It is optional because no
  // result exists until the call returns.
  std::optional<Result<std::string>> refreshed;
  std::thread refresh([&] { refreshed = host_bridge::refresh_token(app.handle(), event, "old"); });
  Json control = harness_event("host.control", "s1");
  ASSERT_TRUE(control.is_object());
  // Waiters are keyed by session and control ID. Dropping the entry ends the wait without a value,
  // which must be reported as an interruption.
  tools_state.auth_refresh_waiters.remove({"s1", control["payload"]["controlId"]});
  refresh.join();
  EXPECT_EQ(refreshed->error(), "Authentication refresh interrupted");
}

TEST_F(HostRequests, ServerMediaWaitsForTheInterfacesRasterisation) {
  const std::uint64_t generation = start_session("s1", {{"serverUrl", "http://127.0.0.1:1"}, {"model", "m"}});
  // The media subsystem's staging: asks the interface to rasterise and waits.
  tools_state.neighbours.media.stage_references =
      [this](const framework::AppHandle& handle, const Json& event,
             const backend_client::BackendCommandConfig&, const std::optional<std::string>&, Json request,
             const CancelToken& token) -> Result<Json> {
    const std::string request_id = event["payload"]["requestId"];
    // The waiter is registered before the request is sent out; the other way round, a quick answer
    // would find nobody waiting.
    auto waiter = tools_state.rasterization_waiters.insert({"s1", request_id});
    // The host records the request and hands back the event to emit. The event goes out
    // afterwards, once access to the host has been given up.
    CORVI_TRY(record, manager.with_host([&](harness_host::HarnessHost& host) {
      return host.rasterize("s1", request_id, Json{{"references", {"logo.svg"}}});
    }));
    CORVI_TRY_STATUS(host_bridge::emit_harness_event(handle, record));
    // Ends with the first of three: the drawing, 10 s, or a cancel of the token. Only the first
    // gives a value that may be used.
    auto png = waiter.recv_until(std::chrono::steady_clock::now() + 10s, &token);
    if (png.status != WaitStatus::Ready) return fail("Rasterization interrupted");
    request["rasterized"] = *png.value;
    return request;
  };
  // Returns what the staging put into the request, so the final answer shows that the drawing
  // travelled all the way through. The job ID is set on the tracking and not on the result.
  tools_state.neighbours.media.job_loop = [](const agent::MediaJob& job) -> Result<Json> {
    job.tracking->set("jobId", "J");
    return Json{{"hostMedia", {{"result", job.request["rasterized"]}}}};
  };

  // Lies beyond the 10 s the staging may wait, so the request does not run out of time first.
  const std::uint64_t deadline = harness_host::now_ms() + 20'000;
  emit("s1", "m1",
       {invoke({{"requestId", "m1"},
                {"toolName", "generate_image"},
                {"target", "server"},
                {"deadlineAt", deadline},
                {"arguments", {{"request", {{"prompt", "a logo"}}}}}})});
  Json asked = harness_event("client_tool.request", "s1");
  ASSERT_TRUE(asked.is_object());
  // The interface claims the request before it answers. The claim returns an epoch that has to go
  // back with the result.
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

  Json reply = received("tool.result", "requestId", "m1");
  // The job loop returned no jobId; it was added to the answer from the tracking.
  EXPECT_EQ(canonical(reply["output"]),
            canonical(Json{{"hostMedia", {{"jobId", "J"}, {"result", {{"png", "iVBOR"}}}}}}));
  // The same result sent twice is refused the second time, because the wait it belonged to is
  // over.
  EXPECT_EQ(call("harness_client_tool_result", result).error(), "Rasterization no longer pending");
}

TEST_F(HostRequests, ARasterisationAnsweredAfterItsWaitEndedIsNoLongerPending) {
  const std::uint64_t generation = start_session("s1", {{"serverUrl", "http://127.0.0.1:1"}, {"model", "m"}});
  CancelToken wait_ended;  // ends the staging's wait for the drawing
  CancelToken done;        // lets the staging return
  // Set on the application's thread and polled on the test's, hence atomic.
  std::atomic<bool> interrupted{false};
  // Captures local variables by reference, so the test must not end while this can still run.
  // Waiting for the tool's result at the end sees to that.
  tools_state.neighbours.media.stage_references =
      [&](const framework::AppHandle& handle, const Json& event, const backend_client::BackendCommandConfig&,
          const std::optional<std::string>&, Json request, const CancelToken&) -> Result<Json> {
    // Uses the real bridge, but with a token of the test's own, so the wait can be ended without
    // cancelling the run.
    const Result<Json> drawn = host_bridge::rasterize(handle, event, Json{{"path", "logo.svg"}}, wait_ended);
    interrupted = !drawn;
    // Keeps the request itself open after its wait has ended. The late answer therefore meets a
    // live request without a waiter. The 60 s limit the delay if the test fails early.
    done.wait_for(60s);
    return request;
  };
  tools_state.neighbours.media.job_loop = [](const agent::MediaJob&) -> Result<Json> {
    return Json{{"hostMedia", Json::object()}};
  };
  emit("s1", "late1",
       {invoke({{"requestId", "late1"},
                {"toolName", "generate_image"},
                {"target", "server"},
                {"deadlineAt", harness_host::now_ms() + 60'000},
                {"arguments", {{"request", {{"prompt", "a logo"}}}}}})});
  ASSERT_TRUE(harness_event("client_tool.request", "s1").is_object());
  const auto claimed = call("harness_claim_client_tool", {{"sessionId", "s1"},
                                                          {"generation", generation},
                                                          {"requestId", "late1"},
                                                          {"clientInstanceId", "ui-1"}});
  ASSERT_TRUE(claimed) << claimed.error();
  // Cancelled after the claim, so the late result carries a valid epoch and is refused for its
  // missing waiter alone.
  wait_ended.cancel();
  // The cancel takes effect on another thread, so the result must not be sent until the wait has
  // really ended.
  ASSERT_TRUE(host_fixture::eventually([&] { return interrupted.load(); }));
  const auto late = call("harness_client_tool_result", {{"sessionId", "s1"},
                                                        {"generation", generation},
                                                        {"requestId", "late1"},
                                                        {"claimEpoch", (*claimed)["claimEpoch"]},
                                                        {"phase", "rasterize_image_references"},
                                                        {"output", {{"png", "iVBOR"}}}});
  // Compares one text for both outcomes, so a result wrongly accepted is shown in the failure
  // message.
  EXPECT_EQ(late ? late->dump() : late.error(), "Rasterization no longer pending");
  // Must come before the wait below: the staging would otherwise hold the answer back until its
  // own 60 s are over.
  done.cancel();
  EXPECT_TRUE(received("tool.result", "requestId", "late1").is_object());
}

TEST_F(HostRequests, ServerMediaWithoutTimeAnswersTimeout) {
  start_session("s1", {{"serverUrl", "http://127.0.0.1:1"}, {"model", "m"}});
  // The payload has no deadline, which leaves the request no time: it is answered as a timeout
  // with no job ID.
  emit("s1", "t1", {invoke({{"requestId", "m1"}, {"toolName", "generate_3d"}, {"target", "server"}})});
  EXPECT_EQ(canonical(received("tool.result", "requestId", "m1")["output"]),
            canonical(Json{{"hostMedia",
                            {{"kind", "timeout"},
                             {"jobId", nullptr},
                             {"job", {{"error", {{"code", "media_request_failed"}}}}}}}}));
  // The request ended before any work began, so the interface must not be shown progress.
  EXPECT_EQ(count_events("corvi-harness-event", "media.progress"), 0U);
}

// A one-pixel PNG.
using namespace std::string_view_literals;
// The suffix gives the view its full length. Built from a plain pointer it would end at the first
// zero byte, after eight bytes.
constexpr std::string_view kPixel =
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06"
    "\x00\x00\x00\x1f\x15\xc4\x89\x00\x00\x00\x0d\x49\x44\x41\x54\x78\xda\x63\x64\xf8\xcf\x50\x0f\x00\x03\x86"
    "\x01\x80\x5a\x34\x7d\x6b\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82"sv;

TEST_F(HostRequests, CoreViewFramesReadsTheProjectFolder) {
  start_session("s1");
  // Two project folders, each with a frame; neither is a root of its own.
  std::vector<std::filesystem::path> folders;
  for (const char* name : {"A", "B"}) {
    folders.push_back(home.dir / "work" / name);
    std::filesystem::create_directories(folders.back());
    // The temporary stream closes at the end of the statement, so the picture is complete on disk
    // before a test asks for it.
    std::ofstream(folders.back() / "frame.png", std::ios::binary) << kPixel;
  }
  // Saving through the application's own command moves the project to the given folder, and this
  // decides which pictures may be read.
  const auto save_project = [&](const std::filesystem::path& folder) {
    const auto saved =
        call("execute_mcp_agent_tool",
             {{"request",
               {{"toolName", "save_project"}, {"arguments", {{"path", (folder / "p.aep").string()}}}}}});
    ASSERT_TRUE(saved && (*saved)["ok"] == true) << (saved ? saved->dump() : saved.error());
  };
  // The run and the request share one name, so each view is a run of its own with its own cached
  // folder.
  const auto view = [&](const std::string& run, const std::filesystem::path& folder) {
    emit("s1", run,
         {invoke({{"requestId", run},
                  {"toolName", "view_frames"},
                  {"target", "core"},
                  {"arguments", {{"frames", {{{"image", (folder / "frame.png").string()}}}}}}})});
    return received("tool.result", "requestId", run);
  };

  save_project(folders[0]);
  const Json reply = view("v1", folders[0]);
  EXPECT_EQ(reply["hostResult"], true);
  ASSERT_EQ(reply["output"]["ok"], true) << reply.dump();
  EXPECT_EQ(reply["output"]["frames"].size(), 1U);

  // The project moved to B behind the host's back: the run's cached folder
  // is still A, so the first try is refused and the rerun reads B.
  save_project(folders[1]);
  // Has the form of a runtime answer that names the project in A, so the cache takes it as the
  // result of a normal lookup.
  const auto stale = [&]() -> Result<Json> {
    return Json{{"result", {{"ok", true}, {"data", {{"projectPath", (folders[0] / "p.aep").string()}}}}}};
  };
  // Fills the cache for run v2 before that run exists. The lookup function is called only when the
  // run has no entry yet.
  ASSERT_TRUE(tools_state.project_cache.get("s1", "v2", stale));
  const Json rerun = view("v2", folders[1]);
  EXPECT_EQ(rerun["hostResult"], true);
  EXPECT_EQ(rerun["output"]["ok"], true) << rerun.dump();
  // This lookup would fail if it were called, so a success proves that the rerun left an entry
  // behind, and the next check that it names B.
  const auto cached =
      tools_state.project_cache.get("s1", "v2", [] -> Result<Json> { return fail("fetched again"); });
  ASSERT_TRUE(cached) << cached.error();
  EXPECT_EQ(harness_execution::folder_of(*cached), folders[1].string());
}

TEST_F(HostRequests, ARepeatedSkillRunKeepsItsKey) {
  SKIP_WITHOUT_FAKE_RUNTIME();
  const auto installed = corvi_files::skills_root(app.handle());
  ASSERT_TRUE(installed) << installed.error();
  // The Skill is installed as a folder with a description and the script that the description
  // names by relative path.
  const std::filesystem::path skill = *installed / "glow";
  std::filesystem::create_directories(skill / "scripts");
  test_support::write_file(skill / "SKILL.md",
                           "---\nname: glow\n---\n```corvi\ndisplayName: Glow Pass\nexecution:\n"
                           "  type: script\n  scripts:\n    - path: scripts/run.jsx\n```\n");
  test_support::write_file(skill / "scripts" / "run.jsx", "main();\n");

  // The runtime's answer carries the same envelope twice, once as structured content and once as
  // text.
  const Json envelope = {{"ok", true}, {"data", {{"result", {{"done", true}}}}}};
  FakeRuntime runtime(app.handle(), {{"answers",
                                      {{"execute_raw_jsx",
                                        {{"structuredContent", envelope},
                                         {"content", {{{"type", "text"}, {"text", envelope.dump()}}}}}}}}});
  // Collects the key of each script call. A call without one shows up as an empty text, so it
  // still counts and fails the final comparison.
  const auto keys = [&] {
    std::vector<std::string> found;
    for (const Json& call : runtime.received("tools/call")) {
      if (call["params"]["name"] == "execute_raw_jsx")
        found.push_back(call["params"]["_meta"].value("corvi/idempotencyKey", ""));
    }
    return found;
  };

  // One request of one run asked for twice (a session holds a request once,
  // so the second asking comes through another): both calls carry its key.
  const Json request = invoke({{"requestId", "q7"},
                               {"toolName", "corvi_run_skill"},
                               {"target", "core"},
                               {"arguments", {{"name", "glow"}}}});
  // Sessions s1 and s2 send the same run and request IDs. Waiting for the call count to match the
  // round keeps the two from overlapping.
  for (std::size_t calls = 1; calls <= 2; ++calls) {
    const std::string session = "s" + std::to_string(calls);
    start_session(session);
    emit(session, "run-7", {request});
    ASSERT_TRUE(host_fixture::eventually([&] { return keys().size() == calls; }))
        << "the runtime saw no Skill run; the sidecar received:\n"
        << test_support::read_file(journal);
  }
  // The key is made of run, request and tool, here run-7, q7 and execute_raw_jsx. The session is
  // no part of it, so a repeat can be recognised across sessions.
  EXPECT_EQ(keys(), (std::vector<std::string>{"run-7:q7:execute_raw_jsx", "run-7:q7:execute_raw_jsx"}));
}

TEST_F(HostRequests, ARuntimeRequestEndsOnceByItsAnswerItsRunsCancelOrItsDeadline) {
  SKIP_WITHOUT_FAKE_RUNTIME();
  // The graces are the extra time the host gives a runtime that was told to stop. This one never
  // stops, so short values keep the test quick.
  runtime_sidecar::SidecarConfig config;
  config.cancel_grace = 50ms;
  config.deadline_grace = 50ms;
  config.expiry_grace = 50ms;
  // The runtime hears of a cancel and goes on, so only the host can end the call.
  FakeRuntime runtime(app.handle(), {{"ignoreCancel", true}}, config);
  // With the tool list known, the requests start on the thread that reads them.
  ASSERT_TRUE(runtime.manager->list_tools());
  start_session("s1");
  const auto runtime_call = [](const std::string& id, const std::string& tool, Json arguments) {
    return invoke({{"requestId", id}, {"toolName", tool}, {"target", "runtime"}, {"arguments", arguments}});
  };

  emit("s1", "a1", {runtime_call("q1", "echo", {{"x", 1}})});
  EXPECT_EQ(received("tool.result", "requestId", "q1")["output"]["result"]["ok"], true);

  // 600,000 ms is ten minutes, so this call cannot end by itself while the test runs.
  emit("s1", "c1", {runtime_call("q2", "sleep", {{"ms", 600'000}})});
  // Waits until the runtime has the call, the second after q1. A cancel before that would be
  // answered as a request that never started.
  ASSERT_TRUE(host_fixture::eventually([&] { return runtime.received("tools/call").size() == 2; }));
  run_registry::RUN_REGISTRY().cancel("c1");
  EXPECT_EQ(received("tool.result", "requestId", "q2")["output"]["result"]["error"]["code"], "CANCELLED");

  Json overdue = runtime_call("q3", "sleep", {{"ms", 600'000}});
  // Gives this call one second, against the ten minutes it would sleep.
  overdue["payload"]["runtimeTimeoutMs"] = 1000;
  emit("s1", "d1", {overdue});
  // The runtime had already begun, and nobody knows what it did, so the deadline reports an
  // unknown outcome and not a plain failure.
  EXPECT_EQ(received("tool.result", "requestId", "q3")["output"]["result"]["error"]["code"],
            "AE_OUTCOME_UNKNOWN");
  // A second answer would come before the next request's.
  emit("s1", "a2", {runtime_call("q4", "echo", {{"x", 2}})});
  EXPECT_EQ(received("tool.result", "requestId", "q4")["output"]["result"]["ok"], true);

  std::vector<std::string> answered;
  for (const Json& line : received_lines("tool.result"))
    answered.push_back(line["requestId"]);
  // Four requests and four answers, in the order they were sent: neither the cancelled call nor
  // the overdue one was answered twice.
  EXPECT_EQ(answered, (std::vector<std::string>{"q1", "q2", "q3", "q4"}));
  std::vector<std::string> reasons;
  for (const Json& notice : runtime.received("notifications/cancelled"))
    reasons.push_back(notice["params"]["reason"]);
  // The runtime was told to stop twice, once for q2 and once for q3, each with its own reason. The
  // two echo calls ended by their answers and sent no notice.
  EXPECT_EQ(reasons, (std::vector<std::string>{"cancelled by user", "desktop deadline exceeded"}));
}

}  // namespace
