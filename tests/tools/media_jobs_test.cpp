// The agent's image and 3D jobs end to end: the fake sidecar's "tool.invoke",
// the host's job loop against the fake Corvi-Server, files in the project.
#include "fakes/fake_corvi_server/fake_corvi_server.h"
#include "host_fixture.h"

namespace {

using host_fixture::HostRequests;

class MediaJobs : public HostRequests {
 protected:
  void SetUp() override {
    HostRequests::SetUp();
    ASSERT_TRUE(server.running());
    start_session("s1", {{"serverUrl", server.base_url()},
                         {"model", "m"},
                         {"installationId", "inst-1"},
                         {"sessionToken", "tok"}});
  }
  void TearDown() override {
    // Closes the client's kept-alive connections while the server still runs, so none of them
    // outlives it into the next test.
    http::close_idle_connections();
    server.stop();
  }
  // Sends one tool request and waits for its output. The request id also serves as the run id, so
  // each call in a test needs a new one. `within_ms` counts from now and is turned into an
  // absolute deadline.
  Json run_tool(const std::string& request_id, const std::string& tool, Json request,
                std::uint64_t within_ms = 20'000) {
    emit("s1", request_id,
         {invoke({{"requestId", request_id},
                  {"toolName", tool},
                  {"target", "server"},
                  {"deadlineAt", harness_host::now_ms() + within_ms},
                  {"arguments", {{"request", std::move(request)}}}})});
    return received("tool.result", "requestId", request_id)["output"];
  }
  // The phases the interface was shown, in order.
  std::vector<std::string> phases() {
    std::vector<std::string> out;
    // Reads payload.event.phase inside the event's own payload; progress events without that field
    // are left out.
    const Json::json_pointer phase("/payload/event/phase");
    for (const auto& event : app.events()) {
      if (event.event == "corvi-harness-event" && event.payload.value("type", "") == "client_tool.progress" &&
          event.payload.contains(phase))
        out.push_back(event.payload.at(phase));
    }
    return out;
  }

  fake_corvi_server::FakeCorviServer server;
};

TEST_F(MediaJobs, ImageAndModelJobsLandInTheProject) {
  const Json image = run_tool("m1", "generate_image", {{"prompt", "a fox"}, {"clientJobId", "c1"}});
  ASSERT_TRUE(image["hostMedia"].contains("result")) << image;
  EXPECT_EQ(image["hostMedia"]["jobId"], "img_1");
  const Json& picture = image["hostMedia"]["result"];
  EXPECT_EQ(picture["clientJobId"], "c1");
  EXPECT_TRUE(std::filesystem::exists(picture["path"].get<std::string>())) << picture;
  EXPECT_NE(picture["path"].get<std::string>().find("/assets/"), std::string::npos);
  // The reply names the local file only: no address of the server's copy is left anywhere in it.
  EXPECT_EQ(picture.dump().find("http"), std::string::npos);

  const Json model = run_tool("m2", "generate_3d", {{"prompt", "a cube"}, {"clientJobId", "c2"}});
  ASSERT_TRUE(model["hostMedia"].contains("result")) << model;
  // The fake server numbers image and 3D jobs with one counter, so the second job of this test is
  // model_2 after img_1.
  EXPECT_EQ(model["hostMedia"]["jobId"], "model_2");
  EXPECT_TRUE(std::filesystem::exists(model["hostMedia"]["result"]["path"].get<std::string>()));

  // preparing, creating, polling (queued, running, succeeded), downloading, completed
  const std::vector<std::string> one_job = {"generating", "generating",  "queued",     "generating",
                                            "generating", "downloading", "downloading"};
  // phases() collects over the whole test, so two jobs of seven phases each give fourteen entries,
  // the image job's first.
  std::vector<std::string> both = one_job;
  both.insert(both.end(), one_job.begin(), one_job.end());
  EXPECT_EQ(phases(), both);
}

TEST_F(MediaJobs, CancelledMidJobAnswersWithTheJob) {
  // The job stays "running" and asks for the next poll after 60 s, so the cancel arrives during
  // that wait and has to break it off.
  server.script("GET", "/api/3d/jobs/[^/]+",
                {.body = R"({"id":"model_1","status":"running","pollAfterMs":60000})"});
  // Sent with emit because run_tool would block until the reply, leaving no moment to cancel. The
  // run "r1" is named apart from the request.
  emit("s1", "r1",
       {invoke({{"requestId", "m1"},
                {"toolName", "generate_3d"},
                {"target", "server"},
                {"deadlineAt", harness_host::now_ms() + 60'000},
                {"arguments", {{"request", {{"prompt", "a cube"}, {"clientJobId", "c"}}}}}})});
  // In a job's phases "queued" comes after preparing and creating, so by then the server's job
  // exists and the answer can name it.
  ASSERT_TRUE(host_fixture::eventually([&] { return std::ranges::count(phases(), "queued") == 1; }));
  run_registry::RUN_REGISTRY().cancel("r1");
  const Json output = received("tool.result", "requestId", "m1")["output"];
  EXPECT_EQ(output["hostMedia"]["kind"], "cancelled");
  EXPECT_EQ(output["hostMedia"]["jobId"], "model_1");
}

TEST_F(MediaJobs, NoTimeLeftAnswersTimeoutWithoutProgress) {
  // With only 200 ms left the host gives up before it starts: the interface is shown no phase and
  // no job is created on the server.
  const Json output = run_tool("m1", "generate_image", {{"prompt", "a fox"}, {"clientJobId", "c"}}, 200);
  EXPECT_EQ(output["hostMedia"]["kind"], "timeout");
  EXPECT_TRUE(phases().empty());
  EXPECT_EQ(server.count("POST", "/api/images/jobs"), 0U);
}

}  // namespace
