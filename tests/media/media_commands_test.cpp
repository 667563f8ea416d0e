// The image, 3D and VadudOze commands through the dispatcher, against the
// fake Corvi-Server and its object store.
#include <gmock/gmock.h>

#include "backend/backend_app.h"
#include "common/crypto.h"
#include "media/image_jobs.h"
#include "media/three_d.h"
#include "runtime/runtime_launch.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"

namespace {

// The error text, or `fallback` on success.
template <class T>
std::string error_or(const Result<T>& result, std::string fallback) {
  // Tests pass "" as the fallback and expect a real message, so an unexpected success fails the
  // comparison.
  return result ? fallback : result.error();
}

namespace fs = std::filesystem;
using fake_corvi_server::Script;

// The home is built first and then applied by the body, so it is in place before the fixture
// members that follow it.
struct Home {
  Home() { home.apply(); }
  test_support::TempHome home;
};

// Two ways lead to the same commands. call() goes through the dispatcher as the interface does,
// while agent_download() and agent_model() call the functions directly in Agent mode. What either
// sent is then read from the fake server's request list.
class MediaCommands : public ::testing::Test {
 protected:
  MediaCommands()
      : app_(*corvi_desktop_lib::builder(), corvi_desktop_lib::context(), corvi_desktop_lib::on_run_event) {}
  // Without a token the key is left out altogether, which is the state of a user who is not logged
  // in.
  Json config(std::optional<std::string> token = "tok") const {
    Json config =
        Json::object({{"baseUrl", server_.base_url()}, {"installationId", "inst-1"}, {"modelId", "m"}});
    if (token) config["authorizationToken"] = *token;
    return config;
  }
  Result<Json> call(const std::string& name, Json request, std::optional<std::string> token = "tok") {
    return app_.invoke("main", name,
                       Json::object({{"config", config(token)}, {"request", std::move(request)}}));
  }
  // The agent's download: no project refresh, so no runtime is needed.
  Result<Json> agent_download(const Json& request, std::optional<CancelToken> cancel = std::nullopt) {
    // A request that does not parse comes back as an ordinary error, so tests can check it like a
    // failed download.
    auto parsed = image_jobs::BackendDownloadImageJobResultRequest::from_json(request);
    if (!parsed) return fail(parsed.error());
    return image_jobs::download_image_job_result(app_.handle(),
                                                 *backend_client::BackendCommandConfig::from_json(config()),
                                                 *parsed, cancel, image_jobs::DownloadMode::Agent);
  }
  // The job id is passed on as given, blanks included, so trimming is left to the function under
  // test.
  Result<Json> agent_model(const std::string& job_id) {
    return three_d::download_job_result(app_.handle(),
                                        *backend_client::BackendCommandConfig::from_json(config()), job_id,
                                        image_jobs::DownloadMode::Agent, std::nullopt);
  }
  // Reads the latest request of any kind, so it has to be called straight after the command it
  // checks and needs at least one recorded request.
  std::string last_body() const { return server_.requests().back().body; }
  // Errors come as JSON objects with a message or as plain text. Text that does not parse is
  // returned unchanged, as is an object without a message, so one comparison serves both kinds.
  static std::string message(const std::string& error) {
    return json_policy::parse(error).value_or(Json::object({{"message", error}})).value("message", error);
  }

  // Built from top to bottom and destroyed in reverse: the home is applied before the app starts,
  // and the server outlives the app that talks to it.
  Home home_;
  fake_corvi_server::FakeCorviServer server_;
  test_support::HeadlessApp app_;
};

TEST_F(MediaCommands, CreateImageJobSendsTheBodyTheRequestDescribes) {
  struct Case {
    Json request;
    Json body;
  };
  // Both values carry blanks on purpose. The prompt is sent trimmed, while the client's own job id
  // must go out exactly as given.
  const Json base = Json::object({{"prompt", "  a fox  "}, {"clientJobId", " c1 "}});
  const auto with = [&](Json extra) {
    Json out = base;
    out.update(extra);
    return out;
  };
  // What the server gets for the bare request: the purpose and the size are filled in, and the
  // optional fields are left out and not sent as null.
  const Json defaults =
      Json::object({{"clientJobId", " c1 "}, {"prompt", "a fox"}, {"purpose", "asset"}, {"size", "square"}});
  const auto expect = [&](Json extra) {
    Json out = defaults;
    out.update(extra);
    return out;
  };
  // numImages of 0 counts as not given, and 255 is cut down to 2. A blank model and an empty
  // reference list are dropped, but `transparent` set to false is a real choice and is kept. The
  // size may be a number as well as a name, and unknown keys do not reach the server.
  const Case cases[] = {
      {base, defaults},
      {with({{"numImages", 0}}), defaults},
      {with({{"numImages", 1}}), expect({{"numImages", 1}})},
      {with({{"numImages", 255}}), expect({{"numImages", 2}})},
      {with({{"mode", "hard"}, {"modeReason", " why "}}), expect({{"mode", "hard"}, {"modeReason", "why"}})},
      {with({{"model", "  "},
             {"transparent", false},
             {"size", 1024},
             {"referenceAttachmentIds", Json::array()}}),
       expect({{"transparent", false}, {"size", 1024}})},
      {with({{"reuse", Json::object({{"allow", false}})}, {"unknown", 1}}),
       expect({{"reuse", Json::object({{"allow", false}})}})},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(call("backend_create_image_job", c.request)) << c.request;
    // Compares the exact text of the body, so a stray null or an extra key would fail as well.
    EXPECT_EQ(last_body(), json_policy::canonical(c.body)) << c.request;
  }
  // 255 was accepted above and reduced; 256, a negative number and a fraction are refused
  // outright.
  for (const Json& bad : {Json(256), Json(-1), Json(1.5)})
    EXPECT_FALSE(call("backend_create_image_job", with({{"numImages", bad}}))) << bad;
  // An absent list is fine, but an explicit null is not.
  EXPECT_FALSE(call("backend_create_image_job", with({{"referenceAttachmentIds", nullptr}})));
}

TEST_F(MediaCommands, ChecksComeBeforeTheLoginAndSendNothing) {
  // Builds `count` ids of `chars` characters each, to test the limits from both sides.
  const auto ids = [](std::size_t count, std::size_t chars) {
    return Json(std::vector<std::string>(count, std::string(chars, 'i')));
  };
  struct Case {
    Json request;
    std::string message;
  };
  // The order of the checks shows in the first case: both fields are blank and the prompt is the
  // one reported. The mode is case-sensitive, and "hard" with a blank reason counts as having
  // none. For the excluded ids 101 entries or 129 characters are too many; 100 ids of 128
  // characters pass, and that request then fails for the missing login, which puts the login after
  // these checks.
  const Case cases[] = {
      {{{"prompt", " "}, {"clientJobId", " "}}, "image prompt is empty"},
      {{{"prompt", "p"}, {"clientJobId", ""}}, "clientJobId is required"},
      {{{"prompt", "p"}, {"clientJobId", "c"}, {"mode", "Standard"}},
       "mode must be standard or hard; hard requires modeReason"},
      {{{"prompt", "p"}, {"clientJobId", "c"}, {"mode", "hard"}, {"modeReason", " "}},
       "mode must be standard or hard; hard requires modeReason"},
      {{{"prompt", "p"}, {"clientJobId", "c"}, {"reuse", {{"excludeItemIds", ids(101, 1)}}}},
       "invalid reuse.excludeItemIds"},
      {{{"prompt", "p"}, {"clientJobId", "c"}, {"reuse", {{"excludeItemIds", ids(1, 129)}}}},
       "invalid reuse.excludeItemIds"},
      {{{"prompt", "p"}, {"clientJobId", "c"}, {"reuse", {{"excludeItemIds", ids(100, 128)}}}},
       "Corvi login is required before calling Corvi-Server product APIs."},
  };
  // No token is passed, so any check that came after the login would show the login message
  // instead.
  for (const Case& c : cases)
    EXPECT_EQ(message(error_or(call("backend_create_image_job", c.request, std::nullopt), "")), c.message)
        << c.request;
  EXPECT_EQ(message(error_or(call("backend_design_image_prompt", {{"brief", " "}}, std::nullopt), "")),
            "image brief is empty");
  // This error is compared as it stands, without message(), because it is plain text.
  EXPECT_EQ(
      error_or(call("backend_reject_image_reuse", {{"itemId", ".."}, {"clientJobId", "c"}}, std::nullopt),
               ""),
      "itemId contains an unsafe path segment.");
  EXPECT_EQ(
      message(error_or(
          call("backend_reject_image_reuse", {{"itemId", "i"}, {"clientJobId", std::string(65, 'c')}}), "")),
      "invalid image reuse rejection");
  // The longest values allowed, 128 and 64 characters. This is the first request in the test to
  // reach the server, so the count of one below also shows that the refused ones sent nothing.
  EXPECT_TRUE(call("backend_reject_image_reuse",
                   {{"itemId", std::string(128, 'i')}, {"clientJobId", std::string(64, 'c')}}));
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_FALSE(call("backend_get_image_job", {{"jobId", " a/b c "}}));  // the fake knows no such job
  // The blanks around the id are trimmed. The slash and the inner blank are then escaped, so the
  // id remains a single path segment and cannot lead to another endpoint.
  EXPECT_EQ(server_.requests().back().target, "/api/images/jobs/a%2Fb%20c");
}

TEST_F(MediaCommands, AnImageJobRunsFromCreationToAStoredPicture) {
  auto created = call("backend_create_image_job", {{"prompt", "fox"}, {"clientJobId", "c1"}});
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ((*created)["status"], "queued");
  // Kept as JSON, so it can go straight into the requests that follow.
  const Json job_id = (*created)["jobId"];
  // Each read moves the fake's job one step, so these two have to come in this order before the
  // download. A failed call yields null here, which does not equal the status and is reported as a
  // mismatch.
  EXPECT_EQ(call("backend_get_image_job", {{"jobId", job_id}}).value_or(Json())["status"], "running");
  EXPECT_EQ(call("backend_get_image_job", {{"jobId", job_id}}).value_or(Json())["status"], "succeeded");
  auto result = agent_download({{"jobId", job_id}});
  ASSERT_TRUE(result) << result.error();
  const fs::path stored = (*result)["path"].get<std::string>();
  EXPECT_EQ(stored.parent_path().filename(), "assets");
  // The picture's index within the job follows the job id, so the first one ends in _0.
  EXPECT_EQ(stored.filename().string(), job_id.get<std::string>() + "_0.png");
  EXPECT_EQ((*result)["width"], 1);
  EXPECT_EQ((*result)["attachmentId"], "att_" + job_id.get<std::string>());
}

TEST_F(MediaCommands, ImageDownloadsRefuseWhatIsNoPictureAndNameUnsafeIdsStably) {
  server_.put_object("page.html", "<!doctype html><p>denied</p>");
  server_.put_object("a.png", fake_corvi_server::png());
  // The page is served successfully, so it is the content that gets it refused. The 404 below ends
  // in the same message.
  EXPECT_EQ(error_or(agent_download({{"url", server_.object_url("page.html")}}), ""),
            "Media download failed");
  server_.script("GET", "/objects/.+", Script{.status = 404});
  EXPECT_EQ(error_or(agent_download({{"url", server_.object_url("a.png")}}), ""), "Media download failed");
  server_.clear_scripts();
  // Gives the file name on success and the error text otherwise. The url is padded with blanks to
  // show that it is trimmed before use.
  const auto stored_as = [&](const std::string& image_id) {
    auto result = agent_download({{"url", " " + server_.object_url("a.png") + " "}, {"imageId", image_id}});
    return result ? fs::path((*result)["path"].get<std::string>()).filename().string() : result.error();
  };
  // A usable id names the file once it is trimmed. Others are replaced by a name starting with
  // "image-": the same id gives the same name each time, and ".." and "a/b" give different ones.
  EXPECT_EQ(stored_as(" pic-1 "), "pic-1.png");
  EXPECT_EQ(stored_as(".."), stored_as(".."));
  EXPECT_NE(stored_as(".."), stored_as("a/b"));
  EXPECT_TRUE(stored_as("a b").starts_with("image-"));
  // With no id there is nothing to derive a name from, so two downloads of the same url must not
  // end in the same file.
  auto one = agent_download({{"url", server_.object_url("a.png")}});
  auto two = agent_download({{"url", server_.object_url("a.png")}});
  ASSERT_TRUE(one && two);
  EXPECT_NE((*one)["path"], (*two)["path"]);
  // A blank url counts as not given, so neither of the two ways to name the image is left.
  EXPECT_EQ(message(error_or(agent_download({{"url", " "}}), "")), "jobId or url is required");

  // Cancelled before the download starts: the error must say so, and no file may appear under the
  // requested name in the folder where the earlier pictures went.
  CancelToken cancelled;
  cancelled.cancel();
  EXPECT_EQ(
      error_or(agent_download({{"url", server_.object_url("a.png")}, {"imageId", "never"}}, cancelled), ""),
      "Media download cancelled");
  EXPECT_FALSE(fs::exists(fs::path((*one)["path"].get<std::string>()).parent_path() / "never.png"));
}

TEST_F(MediaCommands, TheInterfaceDownloadsAnImageByJobOrByUrl) {
  const auto download = [&](const Json& request) {
    return call("backend_download_image_job_result", request);
  };
  auto created = call("backend_create_image_job", {{"prompt", "fox"}, {"clientJobId", "c1"}});
  ASSERT_TRUE(created) << created.error();
  const std::string job_id = (*created)["jobId"];
  // Two reads take the job from queued to succeeded, and the download needs the finished job.
  for (int poll = 0; poll < 2; ++poll)
    ASSERT_TRUE(call("backend_get_image_job", {{"jobId", job_id}}));
  // The interface's download refreshes the project through the runtime, which
  // waits only seconds for it; a busy machine takes longer to start one.
  const auto runtime = runtime_launch::sidecar(app_.handle())->connection(std::chrono::seconds(60));
  ASSERT_TRUE(runtime) << runtime.error();
  auto by_job = download({{"jobId", " " + job_id + " "}});
  ASSERT_TRUE(by_job) << by_job.error();
  const fs::path stored = (*by_job)["path"].get<std::string>();
  EXPECT_EQ(stored.filename().string(), job_id + "_0.png");
  EXPECT_EQ(stored.parent_path().filename(), "assets");
  EXPECT_EQ(test_support::read_file(stored), fake_corvi_server::png());
  // The answer repeats the job id as it was passed, blanks included, although the trimmed id was
  // used for the file name.
  EXPECT_EQ((*by_job)["jobId"], " " + job_id + " ");
  EXPECT_EQ((*by_job)["contentType"], "image/png");
  EXPECT_EQ((*by_job)["quality"], nullptr);

  // A job whose `images` is empty falls back to `image`, named by its attachment.
  server_.put_object("b.png", fake_corvi_server::png());
  const std::string url = server_.object_url("b.png");
  // Answers the read of any job with the given record, so the tests below can shape it freely and
  // the id "j" need not exist. Each call takes the place of the one before.
  const auto job_answering = [&](const Json& job) {
    server_.script("GET", "/api/images/jobs/.+", Script{.body = job.dump()});
  };
  // An empty list does not count as a result, so the single `image` is used. It has no id of its
  // own, and its attachment id serves both as the file name and as the imageId.
  job_answering(
      {{"result", {{"images", Json::array()}}}, {"image", {{"url", url}, {"attachmentId", "att_9"}}}});
  auto by_record = download({{"jobId", "j"}});
  ASSERT_TRUE(by_record) << by_record.error();
  EXPECT_EQ(fs::path((*by_record)["path"].get<std::string>()).filename(), "att_9.png");
  EXPECT_EQ((*by_record)["imageId"], "att_9");
  // The two failures are told apart: here no image is found at all, while the next record has one
  // without an address.
  job_answering({{"result", {{"images", Json::array()}}}});
  EXPECT_EQ(message(error_or(download({{"jobId", "j"}}), "")), "image job has no image record");
  job_answering({{"image", {{"id", "x"}}}});
  EXPECT_EQ(message(error_or(download({{"jobId", "j"}}), "")), "image record has no download url");
  // Real job reads are needed again, as the count taken next is compared with a later one.
  server_.clear_scripts();

  // The URL form: the job is not read, and the names fall back by the image id.
  const std::size_t job_reads = server_.count("GET", "/api/images/jobs/" + job_id);
  // Returns the stored name or the raw error, so a failed download shows its reason in the
  // comparison.
  const auto stored_as = [&](const Json& request) {
    auto result = download(request);
    return result ? fs::path((*result)["path"].get<std::string>()).filename().string() : result.error();
  };
  // The url wins over the job id given beside it. The image id is trimmed for the file name, but
  // where the attachment id falls back to it the blanks stay.
  auto by_url = download({{"url", " " + url + " "}, {"jobId", job_id}, {"imageId", " pic "}});
  ASSERT_TRUE(by_url) << by_url.error();
  EXPECT_EQ(fs::path((*by_url)["path"].get<std::string>()).filename(), "pic.png");
  EXPECT_EQ((*by_url)["url"], url);
  EXPECT_EQ((*by_url)["attachmentId"], " pic ");
  // The width comes from a job's record. None is read here, and the downloaded file is not
  // measured instead.
  EXPECT_EQ((*by_url)["width"], nullptr);
  EXPECT_EQ(server_.count("GET", "/api/images/jobs/" + job_id), job_reads);
  // An id that cannot be a file name is replaced by the first 16 hex digits of its SHA-256, so a
  // repeated download lands on the same name.
  EXPECT_EQ(stored_as({{"url", url}, {"imageId", ".."}}),
            "image-" + crypto::sha256_hex("..").substr(0, 16) + ".png");
  // Without any id the name consists of two numbers in place of a digest. The pattern has to match
  // the whole name.
  EXPECT_THAT(stored_as({{"url", url}}), testing::MatchesRegex("image-[0-9]+-[0-9]+\\.png"));

  // Redirects are followed; what is no picture is not stored.
  server_.put_object("page.html", "<!doctype html>");
  // An endpoint of the server is made to redirect, with a Location relative to the same host. The
  // file is named by the image id and not by b.png, where the redirect ends.
  server_.script("GET", "/api/images/library/settings",
                 Script{.status = 302, .headers = {{"Location", "/objects/b.png"}}});
  EXPECT_EQ(stored_as({{"url", server_.base_url() + "/api/images/library/settings"}, {"imageId", "moved"}}),
            "moved.png");
  // A page served with success and an object that does not exist end in the same message, and
  // neither leaves a file.
  for (const std::string object : {"page.html", "missing.png"}) {
    EXPECT_EQ(message(error_or(download({{"url", server_.object_url(object)}, {"imageId", "never"}}), "")),
              "generated image could not be downloaded")
        << object;
  }
  EXPECT_FALSE(fs::exists(stored.parent_path() / "never.png"));
}

TEST_F(MediaCommands, AModelJobRunsFromCreationToAStoredGlb) {
  // A null prompt is treated as absent and the unknown key is dropped, while the defaults for
  // faces, purpose and texture are filled in.
  auto created = call("backend_create_3d_job", {{"clientJobId", "c1"}, {"prompt", nullptr}, {"extra", 1}});
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(last_body(), R"({"clientJobId":"c1","maxFaces":50000,"purpose":"asset","textured":true})");
  // An empty prompt differs from a null one: it is a string, and it is sent as it is.
  ASSERT_TRUE(call("backend_create_3d_job", {{"clientJobId", "c2"}, {"prompt", ""}}));
  EXPECT_EQ(Json::parse(last_body())["prompt"], "");
  const std::string job_id = (*created)["jobId"];
  EXPECT_EQ(error_or(call("backend_get_3d_job", {{"jobId", ".."}}), ""),
            "jobId contains an unsafe path segment.");
  // The blanks around the id are trimmed for the request and for the file name.
  auto result = agent_model(" " + job_id + " ");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["faces"], 12);
  EXPECT_EQ((*result)["credits"], 3);
  EXPECT_EQ(fs::path((*result)["path"].get<std::string>()).filename().string(), job_id + ".glb");

  // A body that matches its hash but is no model is not stored.
  server_.put_object(job_id + ".glb", "not a model");
  // A matching digest shows that the transfer was complete, not that the content is a model, so
  // the content is checked as well.
  EXPECT_EQ(message(error_or(agent_model(job_id), "")), "The model could not be verified.");
}

TEST_F(MediaCommands, TheInterfaceFollowsARedirectToTheModelWhileTheAgentTakesTheRedirectItself) {
  auto created = call("backend_create_3d_job", {{"clientJobId", "c1"}});
  ASSERT_TRUE(created) << created.error();
  const std::string job_id = (*created)["jobId"];
  // The fetch of the model is redirected to the job's description, an address whose reads can be
  // counted.
  server_.script("GET", "/objects/.+",
                 Script{.status = 302,
                        .content_type = "text/plain",
                        .body = "moved",
                        .headers = {{"Location", "/api/3d/jobs/" + job_id + "/download"}}});
  // The agent does not follow the 302: it takes the short "moved" answer for the model, which
  // cannot match the described file.
  EXPECT_EQ(message(error_or(agent_model(job_id), "")), "Model download is incomplete.");
  // Followed, the redirect lands on the description, which is no model either:
  // what matters is that the interface went on past the 302.
  auto followed = call("backend_download_3d_job_result", {{"jobId", job_id}});
  EXPECT_EQ(message(error_or(followed, "")), "Model download is incomplete.");
  // Both downloads fail with the same message, so the count is what tells them apart. The agent
  // read the description once; the interface read it once and a second time by following the
  // redirect. That makes three.
  EXPECT_EQ(server_.count("GET", "/api/3d/jobs/" + job_id + "/download"), 3u);
}

// ---------------------------------------------------------------- VadudOze

const std::string kSkill = "---\nname: fox\ndescription: Draws foxes.\n---\nBody\n";

TEST_F(MediaCommands, InstallsAVadudOzeSkillCheckedAgainstItsDigest) {
  // The Skill sits in a subfolder of the archive, as packed folders often do, and not at its root.
  const std::string archive = fake_corvi_server::tar_gz({{"fox/SKILL.md", kSkill}});
  server_.put_object("vadudoze/fox/1.0.0.tar.gz", archive);
  server_.put_object("vadudoze/fox/cover", fake_corvi_server::png());
  const std::string digest = crypto::sha256_hex(archive);
  // Written in capitals to show that the hex digits are compared without regard to case.
  std::string upper = digest;
  std::ranges::transform(upper, upper.begin(), ::toupper);

  EXPECT_EQ(error_or(call("backend_install_vadudoze_skill", {{"skillId", "a/b"}, {"version", "1"}}), ""),
            "skillId contains an unsafe path segment.");
  // The digits are right, but the prefix is recognised in lower case only. "SHA256:" is taken as
  // part of the digest, which then cannot match.
  auto mismatch = call("backend_install_vadudoze_skill",
                       {{"skillId", "fox"}, {"version", "1.0.0"}, {"archiveSha256", "SHA256:" + upper}});
  EXPECT_TRUE(error_or(mismatch, "").starts_with("VadudOze archive sha256 mismatch."));

  auto installed = call("backend_install_vadudoze_skill",
                        {{"skillId", "fox"}, {"version", "1.0.0"}, {"archiveSha256", "sha256:" + upper}});
  ASSERT_TRUE(installed) << installed.error();
  const fs::path folder = (*installed)["installPath"].get<std::string>();
  EXPECT_TRUE(fs::exists(folder / "SKILL.md")) << "SKILL.md in a subfolder is the Skill";
  EXPECT_TRUE((*installed)["coverCached"].get<bool>());
  EXPECT_TRUE(fs::exists(folder / ".corvi-vadudoze-cover.png"));
  // The report of the new state is the last request of an installation, so the archive and the
  // cover have been fetched by then.
  EXPECT_EQ(last_body(), R"({"skillId":"fox","status":"enabled","version":"1.0.0"})");

  // Again over the installed copy, with a failed report and an SVG cover: it
  // still stands, with no backup left and no cover cached.
  server_.put_object("vadudoze/fox/cover", "<svg xmlns='http://www.w3.org/2000/svg'/>");
  // The report fails with a 503, yet the installation counts as successful. The answer shows the
  // failure as a null installState, which callers must allow for.
  server_.script("POST", "/api/vadudoze/install-state", Script{.status = 503});
  // A blank digest is treated as not given and is not compared as a wrong one.
  auto again = call("backend_install_vadudoze_skill",
                    {{"skillId", "fox"}, {"version", "1.0.0"}, {"archiveSha256", " "}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE((*again)["coverCached"].get<bool>());
  EXPECT_TRUE((*again)["installState"].is_null());
  // Counts the hidden entries beside the Skill whose names start with ".fox.". Replacing an
  // installed copy must leave none of them behind.
  std::size_t leftovers = 0;
  for (const auto& entry : fs::directory_iterator(folder.parent_path()))
    leftovers += entry.path().filename().string().starts_with(".fox.") ? 1 : 0;
  EXPECT_EQ(leftovers, 0u);

  // A version with no archive put is the fake's own small Skill, checked
  // against the digest its manifest names.
  server_.clear_scripts();
  // The request names no digest, so the one in the manifest is used, and the answer repeats it as
  // archiveSha256.
  auto sample = call("backend_install_vadudoze_skill", {{"skillId", "owl"}, {"version", "2.0.0"}});
  ASSERT_TRUE(sample) << sample.error();
  EXPECT_EQ((*sample)["archiveSha256"], (*sample)["manifest"]["archiveSha256"]);
  EXPECT_THAT(test_support::read_file(fs::path((*sample)["installPath"].get<std::string>()) / "SKILL.md"),
              testing::HasSubstr("name: owl\n"));
  // Listed by the display name its manifest gives, not by its bare id.
  const auto listed = app_.invoke("main", "list_local_skills");
  ASSERT_TRUE(listed) << listed.error();
  // Looking up an id that is not listed gives an empty name, so a missing Skill fails the
  // comparisons below.
  std::map<std::string, std::string> names;
  for (const Json& skill : (*listed)["skills"])
    names[skill["id"].get<std::string>()] = skill["displayName"].get<std::string>();
  EXPECT_EQ(names["owl"], "Owl");
  EXPECT_EQ(names["fox"], "fox");
}

}  // namespace

namespace {

// A catalogue Skill's toggle is reported, and counts as synced only when the
// server answers with the state reported (or names none).
TEST_F(MediaCommands, ASkillToggleIsSyncedOnlyWhenTheServerHoldsTheReportedState) {
  // `enabled` is what the user asked for and is reported as "enabled" or "disabled". In the second
  // case the Skill is switched off while the server still answers "enabled", so it is not synced.
  // The last answer names no state and is taken as agreement.
  const struct {
    const char* answer;
    bool enabled;
    bool synced;
  } cases[] = {
      {R"({"ok":true,"status":"enabled"})", true, true},
      {R"({"ok":true,"status":"enabled"})", false, false},
      {R"({"ok":true,"status":"disabled"})", false, true},
      {R"({"ok":true})", false, true},
  };
  for (const auto& c : cases) {
    server_.script("POST", "/api/vadudoze/install-state", Script{.body = c.answer});
    auto toggled =
        call("set_local_skill_enabled",
             {{"skillId", "fox"}, {"enabled", c.enabled}, {"version", "1.0.0"}, {"source", "vadudoze"}});
    // The toggle itself succeeds in every case; a disagreement with the server appears in
    // serverSynced and not as an error.
    ASSERT_TRUE(toggled) << toggled.error();
    EXPECT_EQ((*toggled)["serverSynced"], c.synced) << c.answer << " enabled=" << c.enabled;
    // The server's answer is handed on whole, whether or not it agrees.
    EXPECT_EQ((*toggled)["installState"], *json_policy::parse(c.answer));
  }
}

}  // namespace
