// The agent's image and 3D jobs end to end: the fake sidecar's "tool.invoke",
// the host's job loop against the fake Corvi-Server, files in the project.
#include <set>

#include "common/image_layer.h"
#include "fakes/fake_corvi_server/fake_corvi_server.h"
#include "host_fixture.h"
#include "storage/attachment_store.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using host_fixture::HostRequests;

// Fixture for whole calls. A test emits a "tool.invoke", the host works through the job against
// `server`, and result_of picks out the matching "tool.result". The remaining helpers look at the
// traces a call leaves: presigns at the server, progress events at the interface, staged files on
// disk.
class MediaJobs : public HostRequests {
 protected:
  // A tool call's time: only a hung test meets it.
  static constexpr std::uint64_t kWithinMs = 300'000;
  void SetUp() override {
    HostRequests::SetUp();
    ASSERT_TRUE(server.running());
    // Polls at test pace; a server's longer hint still counts.
    agent::MediaSteps& media = tools_state.neighbours.media;
    // The capture copies the present loop before the assignment replaces it, so the call inside
    // reaches the real loop and not this lambda. The job is taken by value, which lets the poll
    // times be changed on a copy.
    media.job_loop = [real = media.job_loop](agent::MediaJob job) {
      job.poll.least = job.poll.unhinted = std::chrono::milliseconds(1);
      return real(job);
    };
    // The session comes last because its context holds the running server's address. The
    // generation is kept since claiming a client tool, answering one and answering a control
    // request must all name it.
    generation = start_session("s1", server_context());
  }
  // The token matters to the sign-in test: a create sent before any renewal carries "Bearer tok".
  Json server_context() const {
    return {{"serverUrl", server.base_url()},
            {"model", "m"},
            {"installationId", "inst-1"},
            {"sessionToken", "tok"}};
  }
  // Starts the tool in its own run of `session`, the run named after the request.
  void start_tool(const std::string& request_id, const std::string& tool, Json request,
                  Json reference_paths = nullptr, std::uint64_t within_ms = kWithinMs,
                  const std::string& session = "s1") {
    Json arguments = {{"request", std::move(request)}};
    // Null leaves "referencePaths" out of the call, while an empty array is sent as such. The
    // staging tests count on being able to send both.
    if (!reference_paths.is_null()) arguments["referencePaths"] = std::move(reference_paths);
    // The request id doubles as the run id, so cancelling the run of that name stops this very
    // call. The deadline is an absolute time in milliseconds: with the default it lies 300,000 ms,
    // five minutes, after this line runs.
    emit(session, request_id,
         {invoke({{"requestId", request_id},
                  {"toolName", tool},
                  {"target", "server"},
                  {"deadlineAt", harness_host::now_ms() + within_ms},
                  {"arguments", std::move(arguments)}})});
  }
  // The answer is picked by request id, so a test that has run several tools still reads the one
  // it means.
  Json result_of(const std::string& request_id) {
    return received("tool.result", "requestId", request_id)["output"];
  }
  Json run_tool(const std::string& request_id, const std::string& tool, Json request,
                std::uint64_t within_ms = kWithinMs) {
    // Null stands for no references. A call with a drawing among its references cannot go through
    // here: it needs start_tool, then rasterize, and result_of last, because the tool waits for
    // the drawn picture before it answers.
    start_tool(request_id, tool, std::move(request), nullptr, within_ms);
    return result_of(request_id);
  }

  // Answers the `nth` rasterisation the request asked the interface for.
  void rasterize(const std::string& request_id, const Json& output, std::size_t nth = 0) {
    Json asked;
    ASSERT_TRUE(host_fixture::eventually([&] {
      std::size_t seen = 0;
      for (const auto& event : app.events()) {
        // The count stands last in the chain, so it moves for events that pass all the other tests
        // and for no others. With nth = 1 the first match compares 0 with 1 and goes on, and the
        // second compares 1 with 1 and is taken.
        if (event.event == "corvi-harness-event" &&
            event.payload.value("type", "") == "client_tool.request" &&
            event.payload.value(Json::json_pointer("/payload/requestId"), "") == request_id &&
            seen++ == nth) {
          asked = event.payload;
          return true;
        }
      }
      return false;
    })) << "no rasterisation asked for "
        << request_id << "; the sidecar received:\n"
        << test_support::read_file(journal);
    // Claiming comes before answering because the claim returns the epoch that the answer has to
    // carry.
    auto claimed = call("harness_claim_client_tool", {{"sessionId", "s1"},
                                                      {"generation", generation},
                                                      {"requestId", request_id},
                                                      {"clientInstanceId", "ui-1"}});
    ASSERT_TRUE(claimed) << claimed.error();
    const auto answered = call("harness_client_tool_result", {{"sessionId", "s1"},
                                                              {"generation", generation},
                                                              {"requestId", request_id},
                                                              {"claimEpoch", (*claimed)["claimEpoch"]},
                                                              {"phase", "rasterize_image_references"},
                                                              {"output", output}});
    ASSERT_TRUE(answered) << answered.error();
    // A failed assertion above leaves the method early, and this member then still holds the
    // payload of an earlier call. A member is used because gtest's ASSERT macros need a function
    // that returns void.
    last_rasterization = asked["payload"];
  }

  // A reference picture under ~/.corvi-files, which the media readers may read.
  std::string reference(const std::string& name, std::string_view bytes) {
    const fs::path path = home.dir / ".corvi-files" / "refs" / name;
    fs::create_directories(path.parent_path());
    test_support::write_file(path, bytes);
    return path.string();
  }
  // Staged copies still in the attachment store.
  std::size_t staged_copies() {
    // The iterator gets an error_code, so a store folder that does not exist yet counts as zero
    // copies instead of throwing. The match is on the path, where "/host-ref-" must begin a file's
    // or a folder's name.
    const fs::path root = *attachment_store::attachment_root(app.handle());
    std::size_t found = 0;
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(root, error))
      found += entry.is_regular_file() && entry.path().string().find("/host-ref-") != std::string::npos;
    return found;
  }
  // The presign bodies the server was sent, in order.
  std::vector<Json> presigns() const {
    // A reference's upload starts with a presign, so the number of bodies tells how many uploads
    // were begun, including those that failed later.
    std::vector<Json> bodies;
    for (const auto& request : server.requests())
      if (request.path == "/api/attachments/presign") bodies.push_back(Json::parse(request.body));
    return bodies;
  }
  // The phases the interface was shown, in order.
  std::vector<std::string> phases() {
    // Events of all sessions and runs go into one list, so jobs that run one after the other show
    // up as their sequences joined. Progress events without a phase are skipped.
    std::vector<std::string> out;
    const Json::json_pointer phase("/payload/event/phase");
    for (const auto& event : app.events()) {
      if (event.event == "corvi-harness-event" && event.payload.value("type", "") == "client_tool.progress" &&
          event.payload.contains(phase))
        out.push_back(event.payload.at(phase));
    }
    return out;
  }

  fake_corvi_server::FakeCorviServer server;
  std::uint64_t generation = 0;
  Json last_rasterization;
};

// An RGB picture of the given size as PNG.
std::string png(int width, int height) {
  const auto& vips = **image_layer::linked();
  // The cast comes first so that the product is computed as size_t and not as int. A 2 by 2
  // picture takes 2 * 2 * 4 = 16 bytes, each of them 200.
  image_layer::Rgba pixels{{width, height},
                           std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4, 200)};
  return *image_layer::encode_rgba_png(vips, pixels);
}

// Bytes travel to the host as a JSON array of numbers from 0 to 255. The cast to unsigned char is
// needed where char is signed: 0xFF would otherwise be listed as -1.
Json byte_list(std::string_view bytes) {
  Json list = Json::array();
  for (const char byte : bytes)
    list.push_back(static_cast<unsigned char>(byte));
  return list;
}

TEST_F(MediaJobs, ImageAndModelJobsLandInTheProject) {
  Json image = run_tool("m1", "generate_image", {{"prompt", "a fox"}, {"clientJobId", "c1"}});
  ASSERT_TRUE(image["hostMedia"].contains("result")) << image;
  // The fake server numbers both kinds of job with one counter, which is why the image is img_1
  // and the model further down is model_2.
  EXPECT_EQ(image["hostMedia"]["jobId"], "img_1");
  const Json& picture = image["hostMedia"]["result"];
  EXPECT_EQ(picture["clientJobId"], "c1");
  EXPECT_TRUE(std::filesystem::exists(picture["path"].get<std::string>())) << picture;
  EXPECT_NE(picture["path"].get<std::string>().find("/assets/"), std::string::npos);
  // The whole result is searched as text, so a remote address in any field would fail the test,
  // not just one in "path".
  EXPECT_EQ(picture.dump().find("http"), std::string::npos);

  Json model = run_tool("m2", "generate_3d", {{"prompt", "a cube"}, {"clientJobId", "c2"}});
  ASSERT_TRUE(model["hostMedia"].contains("result")) << model;
  EXPECT_EQ(model["hostMedia"]["jobId"], "model_2");
  EXPECT_TRUE(std::filesystem::exists(model["hostMedia"]["result"]["path"].get<std::string>()));

  // preparing, creating, polling (queued, running, succeeded), downloading, completed
  const std::vector<std::string> one_job = {"generating", "generating",  "queued",     "generating",
                                            "generating", "downloading", "downloading"};
  // The first tool has answered before the second starts, so their phases cannot mix and the
  // expected list is one job's seven twice over. Preparing, creating, running and succeeded all
  // show as "generating", and completed shows as "downloading".
  std::vector<std::string> both = one_job;
  both.insert(both.end(), one_job.begin(), one_job.end());
  EXPECT_EQ(phases(), both);
}

TEST_F(MediaJobs, CancelledMidJobAnswersWithTheJob) {
  // The hint of 60,000 ms is far above the 1 ms poll floor set in SetUp, so the loop settles into
  // a long wait. That gives the cancellation a steady point to hit.
  server.script("GET", "/api/3d/jobs/[^/]+",
                {.body = R"({"id":"model_1","status":"running","pollAfterMs":60000})"});
  emit("s1", "r1",
       {invoke({{"requestId", "m1"},
                {"toolName", "generate_3d"},
                {"target", "server"},
                {"deadlineAt", harness_host::now_ms() + 60'000},
                {"arguments", {{"request", {{"prompt", "a cube"}, {"clientJobId", "c"}}}}}})});
  // Cancelled while it waits out the server's hint after its first poll.
  ASSERT_TRUE(host_fixture::eventually([&] { return phases().size() == 4; }));
  // Run and request have different names here: the cancellation goes to the run r1, while the
  // answer is looked up by the request m1.
  run_registry::RUN_REGISTRY().cancel("r1");
  Json output = received("tool.result", "requestId", "m1")["output"];
  EXPECT_EQ(output["hostMedia"]["kind"], "cancelled") << output;
  // The job had already been created, so the cancelled answer still has to name it.
  EXPECT_EQ(output["hostMedia"]["jobId"], "model_1");
}

TEST_F(MediaJobs, NoTimeLeftAnswersTimeoutWithoutProgress) {
  // A margin longer than the call's whole time leaves none however slowly the
  // call arrives, while the sidecar still waits for the answer.
  tools_state.config.media_deadline_margin = std::chrono::milliseconds(2 * kWithinMs);
  Json output = run_tool("m1", "generate_image", {{"prompt", "a fox"}, {"clientJobId", "c"}});
  // The deadline lies 300,000 ms ahead and the margin is 600,000 ms, so the time left comes out
  // below zero and counts as none. The call is answered before its job begins, hence no phases and
  // no create.
  EXPECT_EQ(output["hostMedia"]["kind"], "timeout") << output;
  EXPECT_TRUE(phases().empty());
  EXPECT_EQ(server.count("POST", "/api/images/jobs"), 0U);
}

TEST_F(MediaJobs, ImageWithAPictureAndADrawingAsReferences) {
  const std::string picture = reference("fox.png", png(2, 2));
  const std::string drawing =
      reference("logo.svg", R"(<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"/>)");
  // Kept in a variable because its size is compared later with the size the presign announced.
  const std::string drawn = png(4, 4);
  start_tool("refs1", "generate_image", {{"prompt", "a fox"}, {"clientJobId", "c1"}}, {picture, drawing});
  // This has to come between the start and the wait for the result: the tool cannot finish staging
  // the drawing until somebody has drawn it.
  rasterize("refs1", {{"bytes", byte_list(drawn)}});
  Json output = result_of("refs1");
  ASSERT_TRUE(output["hostMedia"].contains("result")) << output;
  EXPECT_TRUE(fs::exists(output["hostMedia"]["result"]["path"].get<std::string>()));

  EXPECT_EQ(last_rasterization["arguments"]["path"], drawing) << last_rasterization;
  const auto sent = presigns();
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_EQ(sent[0]["filename"], "fox.png");
  // The drawing is uploaded as the PNG it was turned into. Its name changes from logo.svg to
  // logo.png, and type and size are those of the drawn bytes, not of the SVG file.
  EXPECT_EQ(sent[1]["filename"], "logo.png");
  EXPECT_EQ(sent[1]["mimeType"], "image/png");
  EXPECT_EQ(sent[1]["sizeBytes"], drawn.size());
  const auto requests = server.requests();
  // The requests were copied into a local first, so that the iterator found here and the end it is
  // compared with belong to the same list.
  const auto job = std::ranges::find_if(requests, [](const auto& r) { return r.path == "/api/images/jobs"; });
  ASSERT_NE(job, requests.end());
  // The ids keep the order of the reference paths: the picture went up first and became att_up_1.
  EXPECT_EQ(Json::parse(job->body)["referenceAttachmentIds"], (Json{"att_up_1", "att_up_2"}));
  // Polled for, since the copies may be removed a little after the tool has answered.
  EXPECT_TRUE(host_fixture::eventually([&] { return staged_copies() == 0; }));
  // preparing (start, one per reference), creating, three polls, downloading, completed
  EXPECT_EQ(std::ranges::count(phases(), "queued"), 1);
  // A job without references shows seven phases, and the two references add one each.
  EXPECT_EQ(phases().size(), 9U);
}

TEST_F(MediaJobs, AnExpiredSignInIsRenewedOnceForAStep) {
  // A job that ends at once, so only the create matters.
  const fake_corvi_server::Script created{.body = R"({"id":"img_9","status":"failed"})"};
  // Plays the interface answering the host's request for a new token. The create is scripted to
  // succeed before the token is handed over, because the host may send its second create at once
  // and would otherwise meet the 401 again.
  const auto refresh = [&](const std::string& session, std::uint64_t generation, const char* token) {
    Json control = harness_event("host.control", session);
    ASSERT_EQ(control["payload"]["kind"], "auth.refresh");
    server.script("POST", "/api/images/jobs", created);
    ASSERT_TRUE(call("harness_control_result", {{"sessionId", session},
                                                {"generation", generation},
                                                {"controlId", control["payload"]["controlId"]},
                                                {"output", {{"sessionToken", token}}}}));
  };
  // Each case acts once the first create has reached the server. Two expected tokens mean the
  // create was sent again with a new one, and a single token means the refusal stood.
  const struct Case {
    const char* name;
    std::function<void(const std::string& session, std::uint64_t generation)> after_refusal;
    std::vector<std::string> tokens;  // of the creates sent
    bool asked;                       // the interface was asked for a token
  } cases[] = {
      {"renewed", [&](const auto& s, auto g) { refresh(s, g, "new"); }, {"Bearer tok", "Bearer new"}, true},
      {"blank", [&](const auto& s, auto g) { refresh(s, g, "  "); }, {"Bearer tok"}, true},
      // Nobody answers within the refresh wait, set short for this case alone.
      {"late", [](const auto&, auto) {}, {"Bearer tok"}, true},
      // The interface renewed the session while the refused call was on its way.
      {"already renewed",
       [&](const auto& s, auto) {
         // The first create has arrived and its 401 is still held back by the head delay, so this
         // script is meant for the next one. The session's token then changes without a control
         // request, and the host has to notice that by itself.
         server.script("POST", "/api/images/jobs", created);
         ASSERT_TRUE(call("harness_prepare_turn", {{"sessionId", s}, {"sessionToken", "fresh"}}));
       },
       {"Bearer tok", "Bearer fresh"},
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The long wait keeps a slow machine from turning the other cases into "late", and the short
    // one keeps "late" from holding up the test.
    tools_state.config.auth_refresh_wait = std::string_view(c.name) == "late" ? 300ms : 60s;
    // Each case has a session of its own, auth1 to auth4, so a token renewed in one does not reach
    // the next and the control events can be counted by session.
    const std::string session = "auth" + std::to_string(++n);
    const std::uint64_t session_generation = start_session(session, server_context());
    // The server's log grows over all cases, so the index where this case begins is noted here.
    const std::size_t before = server.requests().size();
    // The delay of 300 ms keeps the refusal on its way long enough for the "already renewed" case
    // to change the session's token first.
    server.script("POST", "/api/images/jobs",
                  {.status = 401, .body = R"({"code":"unauthorized"})", .head_delay = 300ms});
    start_tool(session, "generate_image", {{"prompt", "a fox"}, {"clientJobId", "c1"}}, nullptr, kWithinMs,
               session);
    const std::size_t creates = server.count("POST", "/api/images/jobs");
    ASSERT_TRUE(host_fixture::eventually([&] { return server.count("POST", "/api/images/jobs") > creates; }));
    c.after_refusal(session, session_generation);
    Json output = result_of(session);
    // Cleared so that no answer scripted in this case carries over into the next.
    server.clear_scripts();

    std::vector<std::string> tokens;
    // A set, so equal bodies fold into one. Its size of 1 below shows that the second create
    // repeats the first exactly, client job id included.
    std::set<std::string> bodies;
    const auto requests = server.requests();
    for (std::size_t i = before; i < requests.size(); ++i) {
      if (requests[i].path != "/api/images/jobs") continue;
      tokens.push_back(requests[i].headers.at("authorization"));
      bodies.insert(requests[i].body);
    }
    EXPECT_EQ(tokens, c.tokens);
    EXPECT_EQ(bodies.size(), 1U);
    // At most one request for a token per session: a refused step must not ask again and again.
    EXPECT_EQ(std::ranges::count_if(app.events(),
                                    [&](const auto& event) {
                                      return event.payload.value("type", "") == "host.control" &&
                                             event.payload.value("sessionId", "") == session;
                                    }),
              c.asked ? 1 : 0);
    // With two creates the second is accepted, and its status "failed" ends the job at once as
    // kind "job" with id img_9. With one create the server's "unauthorized" reaches the tool as
    // "auth_required", still with status 401.
    if (c.tokens.size() == 2) {
      EXPECT_EQ(output["hostMedia"]["kind"], "job") << output;
      EXPECT_EQ(output["hostMedia"]["jobId"], "img_9");
    } else {
      EXPECT_EQ(output["hostMedia"]["backendError"]["code"], "auth_required") << output;
      EXPECT_EQ(output["hostMedia"]["backendError"]["status"], 401);
    }
  }
}

TEST_F(MediaJobs, APromptDesignEndsAtItsCancellationOrDeadline) {
  // The server thinks for longer than any test waits.
  server.script("POST", "/api/images/prompts", {.body = R"({"prompt":"p"})", .head_delay = 600s});
  start_tool("d1", "design_image_prompt", {{"brief", "a fox"}});
  // Waiting until the request has arrived makes sure the cancellation interrupts a running HTTP
  // call and not one that has yet to start.
  ASSERT_TRUE(host_fixture::eventually([&] { return server.count("POST", "/api/images/prompts") == 1; }));
  run_registry::RUN_REGISTRY().cancel("d1");
  EXPECT_EQ(result_of("d1")["hostMedia"]["kind"], "cancelled");
  // A margin that leaves a second and a half of the call's minute.
  tools_state.config.media_deadline_margin = 58'500ms;
  // The first design has already been answered, so the new margin applies to this call alone. The
  // time left is 60,000 - 58,500 = 1,500 ms, enough to send the request but far less than the
  // server's delay.
  EXPECT_EQ(run_tool("d2", "design_image_prompt", {{"brief", "a fox"}}, 60'000)["hostMedia"]["kind"],
            "timeout");
}

TEST_F(MediaJobs, ARunCancelledDuringARenewalSendsNothingMore) {
  // Longer than the call's own five minutes, so the refresh wait cannot be what ends this step.
  tools_state.config.auth_refresh_wait = 600s;
  server.script("POST", "/api/images/jobs", {.status = 401, .body = R"({"code":"unauthorized"})"});
  start_tool("c1", "generate_image", {{"prompt", "a fox"}, {"clientJobId", "c1"}});
  // The control event shows that the refusal has arrived and the step now waits for a token, which
  // is the moment the cancellation has to hit.
  const Json control = harness_event("host.control", "s1");
  ASSERT_EQ(control["payload"]["kind"], "auth.refresh");
  // Waiters are keyed by session and control id. The key is built before the cancellation so the
  // test can watch this one entry disappear.
  const agent::Waiters::Key waiter("s1", control["payload"]["controlId"].get<std::string>());
  run_registry::RUN_REGISTRY().cancel("c1");
  EXPECT_EQ(result_of("c1")["hostMedia"]["kind"], "cancelled");
  // The renewal's waiter goes with the run, so the late token finds nobody.
  EXPECT_TRUE(host_fixture::eventually([&] { return !tools_state.auth_refresh_waiters.contains(waiter); }))
      << "the abandoned step still waits for a token";
  // Without the scripted 401 a further create would be accepted, so the count below would show it.
  // The late answer's own outcome is dropped because it does not matter whether the host takes it.
  server.clear_scripts();
  (void)call("harness_control_result", {{"sessionId", "s1"},
                                        {"generation", generation},
                                        {"controlId", control["payload"]["controlId"]},
                                        {"output", {{"sessionToken", "late"}}}});
  EXPECT_EQ(server.count("POST", "/api/images/jobs"), 1U);
}

// Staging alone: the job that would follow answers the staged request.
class ReferenceStaging : public MediaJobs {
 protected:
  // The base comes first because it installs its own job loop, which is then replaced here. No
  // tool has been started yet, so each call of a test meets both replacements.
  void SetUp() override {
    MediaJobs::SetUp();
    agent::MediaSteps& media = tools_state.neighbours.media;
    // Calls the real staging and keeps a copy of its outcome before passing it on. The outcome is
    // therefore recorded by the time the tool answers, and staged relies on that.
    media.stage_references = [this, real = media.stage_references](
                                 const framework::AppHandle& handle, const Json& event,
                                 const backend_client::BackendCommandConfig& config,
                                 const std::optional<std::string>& folder, Json request,
                                 const CancelToken& token) {
      Result<Json> staged = real(handle, event, config, folder, std::move(request), token);
      std::lock_guard lock(mutex_);
      outcomes_[event["payload"]["requestId"].get<std::string>()] = staged;
      return staged;
    };
    // No job is created: the loop hands the staged request straight back as its result, so the
    // server sees nothing beyond the uploads.
    media.job_loop = [](const agent::MediaJob& job) -> Result<Json> {
      return Json{{"hostMedia", {{"result", job.request}}}};
    };
  }
  // The staged request's ids, or the staging's error text.
  Json staged(const std::string& request_id) {
    // Called for its waiting alone, since the outcome is in the map once the tool has answered.
    // The lock is taken afterwards, because the step needs it to store the outcome.
    result_of(request_id);
    std::lock_guard lock(mutex_);
    const auto& outcome = outcomes_.at(request_id);
    // A staged request without the field gives null, which is not the same as an empty list of
    // ids. The case without references tells the two apart.
    return outcome ? Json(outcome->value("referenceAttachmentIds", Json())) : Json(outcome.error());
  }
  Json stage(const std::string& request_id, Json paths,
             Json request = {{"prompt", "p"}, {"clientJobId", "c"}}) {
    start_tool(request_id, "generate_image", std::move(request), std::move(paths));
    return staged(request_id);
  }

  // Guards outcomes_, which the staging step writes from the host's side while the test reads it.
  std::mutex mutex_;
  std::map<std::string, Result<Json>> outcomes_;
};

TEST_F(ReferenceStaging, DrawingsComeBackAsCheckedPngs) {
  const std::string drawing = reference("logo.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
  // The length is given because the bytes contain zeros: without it the string would end after the
  // first four. All eleven bytes are needed for something that looks like a JPEG.
  const std::string jpeg("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00", 11);
  // Widths of 4096 and 4097 mark the limit from both sides. The others are refused earlier: a JPEG
  // in place of a PNG, a missing "bytes" field, and 256, which does not fit a byte.
  const struct {
    Json output;
    Json expected;  // the staged ids, or the error text
  } cases[] = {
      {{{"bytes", byte_list(png(4096, 10))}}, Json{"att_up_1"}},
      {{{"bytes", byte_list(png(4097, 10))}}, "Invalid reference PNG"},
      {{{"bytes", byte_list(jpeg)}}, "Invalid rasterized reference"},
      {{{"png", byte_list(png(1, 1))}}, "Invalid rasterized reference"},
      {{{"bytes", {137, 80, 256}}}, "SVG rasterization failed"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "svg" + std::to_string(++n);
    start_tool(id, "generate_image", {{"prompt", "p"}, {"clientJobId", "c"}}, {drawing});
    rasterize(id, c.output);
    EXPECT_EQ(staged(id), c.expected);
  }
  // Five drawings were answered but one reached the server, so the checks come before the upload.
  EXPECT_EQ(presigns().size(), 1U);
  EXPECT_EQ(presigns()[0]["filename"], "logo.png");
}

TEST_F(ReferenceStaging, EachTextIsStagedOnceAndOnlySuccessRewritesTheRequest) {
  const std::string a = reference("a.png", png(1, 1));
  const std::string b = reference("b.png", png(1, 2));
  // Turns ".../refs/a.png" into ".../refs//a.png", which opens the same file but differs as text.
  std::string doubled = a;
  doubled.insert(doubled.rfind('/'), "/");
  // The request brings an id of its own, which must stay in front of the ones staging adds.
  const Json request = {{"prompt", "p"}, {"clientJobId", "c"}, {"referenceAttachmentIds", {"keep"}}};
  const struct {
    Json paths;
    // A string here means that staging must fail. Its wording is not compared, so "fails" is just
    // a mark.
    Json expected;  // the staged ids, or the error text
    std::size_t uploads;
  } cases[] = {
      {nullptr, Json{"keep"}, 0},
      {Json::array(), Json{"keep"}, 0},
      // One text twice uploads once; another spelling of the same file is another text.
      {{a, a, doubled}, Json{"keep", "att_up_1", "att_up_2"}, 2},
      // A failure at the second of three ends the step; the first stays uploaded.
      {{b, a + ".missing", a}, "fails", 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Presigns pile up over the cases, so each case is judged by the difference. The ids run on as
    // well: the third case can expect att_up_1 because the two before it upload nothing.
    const std::size_t before = presigns().size();
    const Json outcome = stage("paths" + std::to_string(++n), c.paths, request);
    if (c.expected.is_string()) {
      EXPECT_TRUE(outcome.is_string()) << outcome;
    } else {
      EXPECT_EQ(outcome, c.expected) << c.paths;
    }
    EXPECT_EQ(presigns().size() - before, c.uploads) << c.paths;
  }
  // A request with no ids and no paths still leaves staging with the field, as an empty list and
  // not as null.
  EXPECT_EQ(stage("paths9", nullptr, {{"prompt", "p"}, {"clientJobId", "c"}}), Json::array());
  EXPECT_TRUE(host_fixture::eventually([&] { return staged_copies() == 0; }));
}

TEST_F(ReferenceStaging, ACopyIsDeletedWhateverBecomesOfItsUpload) {
  const std::string picture = reference("a.png", png(1, 1));
  // A server without direct uploads.
  server.script("POST", "/api/attachments/presign", {.status = 501, .body = R"({"code":"x"})"});
  // The server's own code "x" does not show: a failed upload gives this one text.
  EXPECT_EQ(stage("up1", {picture}), "Reference upload failed");
  EXPECT_TRUE(host_fixture::eventually([&] { return staged_copies() == 0; }));
  // The presign has to succeed again, or the next upload would not get as far as the object store.
  server.clear_scripts();

  // The run is cancelled while the object store keeps the upload waiting.
  server.script("PUT", "/objects/.+", {.head_delay = 60s});
  start_tool("up2", "generate_image", {{"prompt", "p"}, {"clientJobId", "c"}}, {picture});
  ASSERT_TRUE(host_fixture::eventually([&] {
    return std::ranges::any_of(server.requests(), [](const auto& r) { return r.method == "PUT"; });
  }));
  // Proves that a copy exists while the upload hangs. Without this check the zero below could also
  // mean that none had been made.
  EXPECT_EQ(staged_copies(), 1U);
  run_registry::RUN_REGISTRY().cancel("up2");
  EXPECT_EQ(result_of("up2")["hostMedia"]["kind"], "cancelled");
  EXPECT_TRUE(host_fixture::eventually([&] { return staged_copies() == 0; }));
}

TEST_F(ReferenceStaging, AFreshProjectFolderServesTheRestOfTheCall) {
  // A is the outdated folder in the run's cache, B is where the project and both files lie, and C
  // is where the project moves during the call.
  std::vector<fs::path> folders;
  for (const char* name : {"A", "B", "C"}) {
    folders.push_back(home.dir / "work" / name);
    fs::create_directories(folders.back());
  }
  const fs::path& project = folders[1];
  test_support::write_file(project / "one.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
  test_support::write_file(project / "two.png", png(1, 1));
  // Moves the project by saving it as p.aep in the given folder, through the same tool call an
  // agent would use.
  const auto open_project = [&](const fs::path& folder) {
    const auto saved =
        call("execute_mcp_agent_tool",
             {{"request",
               {{"toolName", "save_project"}, {"arguments", {{"path", (folder / "p.aep").string()}}}}}});
    ASSERT_TRUE(saved && (*saved)["ok"] == true) << (saved ? saved->dump() : saved.error());
  };
  open_project(project);
  // The run still holds the folder the project had before.
  ASSERT_TRUE(tools_state.project_cache.get("s1", "fresh1", [&]() -> Result<Json> {
    // The cached answer has the form a project query returns: "ok" is true and the folder follows
    // from projectPath, so .../A/p.aep stands for A. It is stored under this session and run,
    // where the call will look first.
    return Json{{"result", {{"ok", true}, {"data", {{"projectPath", (folders[0] / "p.aep").string()}}}}}};
  }));
  // The order matters: the drawing meets the outdated folder and causes the new fetch, and the
  // picture is read after the project has moved again.
  start_tool("fresh1", "generate_image", {{"prompt", "p"}, {"clientJobId", "c"}},
             {(project / "one.svg").string(), (project / "two.png").string()});
  // Refused once, the drawing is read from the fresh folder. The project then
  // moves on, but the rest of the call keeps the folder it fetched.
  ASSERT_TRUE(host_fixture::eventually(
      [&] { return count_events("corvi-harness-event", "client_tool.request") > 0; }));
  // The request for a rasterisation shows that the drawing was accepted from B. The tool now waits
  // for the answer, so the project moves to C before the second file's turn.
  open_project(folders[2]);
  rasterize("fresh1", {{"bytes", byte_list(png(2, 2))}});
  EXPECT_EQ(staged("fresh1"), (Json{"att_up_1", "att_up_2"}));
  // The interface is told B as well, not the outdated A from the cache.
  EXPECT_EQ(last_rasterization["arguments"]["aeProjectDirectory"], project.string()) << last_rasterization;
}

}  // namespace
