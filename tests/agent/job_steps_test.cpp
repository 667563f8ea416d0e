// The agent's job steps against the fake Corvi-Server: what a step refuses
// before sending anything, and the image result a download completes.
#include <gtest/gtest.h>

#include "agent/native_io.h"
#include "backend/backend_app.h"
#include "support/temp_home.h"

namespace {

using fake_corvi_server::Script;
using harness_media::NativeIo;

struct Home {
  Home() { home.apply(); }
  test_support::TempHome home;
};

class JobSteps : public ::testing::Test {
 protected:
  JobSteps()
      : app_(*corvi_desktop_lib::builder(), corvi_desktop_lib::context(), corvi_desktop_lib::on_run_event) {}

  // One step run as the loop would, with the session's sign-in left out.
  Result<Json> step(const std::string& name, const Json& input, CancelToken token = {}) {
    harness_media::HostCalls host;
    host.backend_request = [](backend_client::BackendCommandConfig settings,
                              const harness_media::BackendCall& call,
                              const CancelToken& /*token*/) { return call(settings); };
    host.project_directory = [] { return Result<std::optional<std::string>>(std::nullopt); };
    const auto settings =
        backend_client::BackendCommandConfig::from_json(Json{{"baseUrl", server_.base_url()},
                                                             {"installationId", "i"},
                                                             {"modelId", "m"},
                                                             {"authorizationToken", "tok"}});
    return NativeIo::perform({.app = app_.handle(),
                              .settings = *settings,
                              .request = {{"prompt", "a fox"}, {"clientJobId", "c1"}},
                              .host = host,
                              .token = token},
                             name, input, token);
  }

  Home home_;
  fake_corvi_server::FakeCorviServer server_;
  test_support::HeadlessApp app_;
};

TEST_F(JobSteps, RefusesWithoutSending) {
  CancelToken cancelled;
  cancelled.cancel();
  const struct {
    const char* step;
    Json input;
    bool cancelled;
    const char* error;
  } cases[] = {
      {"Create", nullptr, false, "Invalid media action"},
      {"cancel", nullptr, false, "Invalid media action"},
      {"poll", {{"id", 17}}, false, "invalid type: integer `17`, expected a string"},
      {"poll", Json::object(), false, "invalid type: null, expected a string"},
      {"create", nullptr, true, "Media request cancelled"},
  };
  for (const auto& c : cases) {
    const auto answer = step(c.step, c.input, c.cancelled ? cancelled : CancelToken{});
    EXPECT_EQ(answer ? answer->dump() : answer.error(), c.error) << c.step << " " << c.input;
  }
  EXPECT_TRUE(server_.requests().empty());
  // The same create goes out when nothing stops it.
  ASSERT_TRUE(step("create", nullptr));
  EXPECT_EQ(server_.count("POST", "/api/images/jobs"), 1U);
}

TEST_F(JobSteps, ImageDownloadsAreCompletedFromTheSnapshot) {
  server_.put_object("J.png", fake_corvi_server::png());
  // The job as the server reads it: a width of 0, no alpha fact, another client id.
  const Json image = {{"id", "J_0"},
                      {"url", server_.object_url("J.png")},
                      {"width", 0},
                      {"height", 1},
                      {"clientJobId", "other"}};
  const Json job = {{"id", "J"}, {"status", "succeeded"}, {"result", {{"images", Json::array({image})}}}};
  server_.script("GET", "/api/images/jobs/.+", Script{.body = job.dump()});
  const Json record = {{"id", "J_0"}, {"width", 512}, {"height", 512}, {"hasAlpha", true}};
  const struct {
    Json snapshot;
    Json expected;  // members of the result
  } cases[] = {
      // Without images the download finds the picture by the job id.
      {{{"id", "J"}, {"status", "succeeded"}},
       {{"width", 0}, {"height", 1}, {"hasAlpha", false}, {"clientJobId", "c1"}, {"credits", nullptr}}},
      // The snapshot's record fills only what is null or missing.
      {{{"id", "J"},
        {"status", "succeeded"},
        {"result", {{"images", Json::array({record})}, {"usage", {{"credits", 7}}}}}},
       {{"width", 0}, {"height", 1}, {"hasAlpha", true}, {"clientJobId", "c1"}, {"credits", 7}}},
  };
  for (const auto& c : cases) {
    const auto before = server_.count("GET", "/api/images/jobs/J");
    const auto result = step("download", c.snapshot);
    ASSERT_TRUE(result) << result.error();
    for (const auto& [key, value] : c.expected.items())
      EXPECT_EQ((*result)[key], value) << key << " of " << c.snapshot;
    EXPECT_TRUE(std::filesystem::exists((*result)["path"].get<std::string>()));
    EXPECT_EQ(server_.count("GET", "/api/images/jobs/J") - before, 1U);
  }
}

}  // namespace
