// Image and 3D generation as the interface drives it: through corvi-cmd (the
// application's setup, permission check and dispatcher, with the stand-in
// runtime's project), against the fake Corvi-Server in this process.
#include <gmock/gmock.h>

#include <sstream>

#include "common/json_policy.h"
#include "common/subprocess.h"
#include "fakes/fake_corvi_server/fake_corvi_server.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;

namespace {

// Each run() is a process of its own that reaches the fake over its base URL, so the tests see the
// application from outside: by its answers, the files it leaves and the requests the server
// recorded.
class MediaCmd : public ::testing::Test {
 protected:
  // Stops the server before the members are destroyed.
  void TearDown() override { server_.stop(); }

  // One corvi-cmd run over the lines; one answer per line.
  std::vector<Json> run(const std::vector<Json>& requests) {
    // One request per line works because JSON escapes line breaks inside strings, so a serialized
    // request cannot spill over onto a second line.
    std::string script;
    for (const Json& request : requests)
      script += json_policy::canonical(request) + "\n";
    test_support::write_file(home_.path() / "script", script);
    subprocess::Options options;
    // The shell is there for the redirection. The program and the script path are passed as $0 and
    // $1, so blanks or quotes in them need no escaping, and exec puts corvi-cmd in the shell's
    // place, which makes the exit status its own.
    options.argv = {"sh", "-c", "exec \"$0\" --stdin < \"$1\"", CORVI_CMD,
                    (home_.path() / "script").string()};
    // The temporary home reaches the child through its environment; this process is left as it is.
    options.env = home_.env();
    options.env.emplace_back("CORVI_NODE_PATH", CORVI_NODE);
    const auto output = subprocess::run(
        options, {.timeout = std::chrono::seconds(120), .max_output_bytes = std::size_t{1} << 20});
    EXPECT_TRUE(output && output->status == subprocess::ExitStatus::exited(0)) << (output ? output->err : "");
    // A line that does not parse becomes null, and the list is brought to the number of requests
    // in any case. A failed run therefore reports its failures, and indexing answers[i] in a test
    // stays within bounds.
    std::vector<Json> answers;
    std::istringstream lines(output ? output->out : "");
    for (std::string line; std::getline(lines, line);)
      answers.push_back(json_policy::parse(line).value_or(Json()));
    EXPECT_EQ(answers.size(), requests.size()) << (output ? output->err : "");
    answers.resize(requests.size());
    return answers;
  }

  // Wraps the request in the form in which the dispatcher takes a command. The config holds the
  // login and the address of the fake, which is known once the server runs.
  Json call(const char* command, Json request) const {
    const Json config = {{"authorizationToken", "tok"},
                         {"baseUrl", server_.base_url()},
                         {"installationId", "inst-1"},
                         {"modelId", "m"}};
    return {{"command", command}, {"args", {{"config", config}, {"request", std::move(request)}}}};
  }

  const test_support::TempHome home_;
  fake_corvi_server::FakeCorviServer server_;
};

TEST_F(MediaCmd, ImageAndModelJobsRunFromCreationIntoTheProjectsAssets) {
  // Saving the project comes first in the script, because the downloads go to the
  // .corvi-files/assets folder beside the saved file.
  const fs::path project = home_.path() / "work" / "Spot.aep";
  const fs::path assets = home_.path() / "work" / ".corvi-files" / "assets";
  // The fake numbers jobs in order of creation.
  const std::vector<Json> answers = run({
      {{"command", "execute_mcp_agent_tool"},
       {"args", {{"request", {{"toolName", "save_project"}, {"arguments", {{"path", project.string()}}}}}}}},
      call("backend_create_image_job", {{"prompt", "a fox"}, {"clientJobId", "c1"}}),
      call("backend_get_image_job", {{"jobId", "img_1"}}),
      call("backend_get_image_job", {{"jobId", "img_1"}}),
      call("backend_download_image_job_result", {{"jobId", "img_1"}}),
      call("backend_create_3d_job", {{"clientJobId", "c2"}, {"prompt", "a teapot"}}),
      call("backend_get_3d_job", {{"jobId", "model_2"}}),
      call("backend_get_3d_job", {{"jobId", "model_2"}}),
      call("backend_download_3d_job_result", {{"jobId", "model_2"}}),
  });
  EXPECT_EQ(answers[0]["result"]["ok"], true) << answers[0];

  // A job needs two reads to finish: creation answers queued, the first read running and the
  // second succeeded. That is why each job is polled twice before its download.
  EXPECT_EQ(answers[1]["result"]["jobId"], "img_1");
  EXPECT_EQ(answers[1]["result"]["status"], "queued");
  EXPECT_EQ(answers[2]["result"]["status"], "running");
  EXPECT_EQ(answers[3]["result"]["status"], "succeeded");
  const Json& image = answers[4]["result"];
  ASSERT_EQ(image["ok"], true) << answers[4];
  // The file is named by the job and the picture's index, hence img_1_0.png; a model has no index
  // and becomes model_2.glb.
  EXPECT_EQ(image["path"], (assets / "img_1_0.png").string());
  EXPECT_EQ(image["attachmentId"], "att_img_1");
  EXPECT_EQ(test_support::read_file(assets / "img_1_0.png"), fake_corvi_server::png());

  EXPECT_EQ(answers[5]["result"]["jobId"], "model_2");
  EXPECT_EQ(answers[5]["result"]["status"], "queued");
  EXPECT_EQ(answers[6]["result"]["status"], "running");
  EXPECT_EQ(answers[7]["result"]["status"], "succeeded");
  const Json& model = answers[8]["result"];
  ASSERT_EQ(model["path"], (assets / "model_2.glb").string()) << answers[8];
  EXPECT_EQ(model["faces"], 12);
  EXPECT_EQ(model["bounds"]["size"], Json({2.0, 2.0, 2.0}));
  EXPECT_EQ(model["credits"], 3);
  // A binary glTF file starts with these four bytes.
  EXPECT_EQ(test_support::read_file(assets / "model_2.glb").substr(0, 4), "glTF");

  // The server's calls carry the login; the object store's fetches carry none of ours.
  for (const fake_corvi_server::RecordedRequest& request : server_.requests()) {
    // The object store is the same fake under /objects/, so the path decides which rule holds.
    // Both headers must be present on the server's calls and absent on the fetches.
    const bool object = request.path.starts_with("/objects/");
    EXPECT_EQ(request.headers.contains("authorization"), !object) << request.path;
    EXPECT_EQ(request.headers.contains("x-corvi-installation-id"), !object) << request.path;
  }
}

}  // namespace
