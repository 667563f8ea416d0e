// The backend commands as the interface calls them: through the application's
// permission check and dispatcher, against the fake Corvi-Server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend_app.h"

namespace {

using BackendCommandsTest = backend_app::BackendAppTest;

TEST_F(BackendCommandsTest, EmailSignInSendsTheBodiesTheServerExpects) {
  // The request holds two keys that a login does not send on, and no installation id. The body
  // must drop the first two and take the id from the settings, trimmed from "  inst-1  " to
  // "inst-1".
  auto login = call("backend_auth_email_login", {{"config", config()},
                                                 {"request",
                                                  {{"email", "demo@corvi.local"},
                                                   {"password", server_.demo_code()},
                                                   {"extra", 1},
                                                   {"displayName", "ignored"}}}});
  ASSERT_TRUE(login) << login.error();
  // Both sides are put in canonical form and compared whole, so a key too many fails as surely as
  // a missing one.
  EXPECT_EQ(
      json_policy::canonical(last_body()),
      json_policy::canonical(Json{
          {"email", "demo@corvi.local"}, {"installationId", "inst-1"}, {"password", server_.demo_code()}}));
  EXPECT_EQ(server_.requests().back().headers.at("x-corvi-installation-id"), "inst-1");

  auto me = call("backend_auth_me", {{"config", config((*login)["accessToken"])}});
  ASSERT_TRUE(me) << me.error();
  EXPECT_EQ((*me)["user"]["email"], "demo@corvi.local");
  EXPECT_EQ(Json::parse(call("backend_auth_me", {{"config", config("   ")}}).error())["code"],
            "auth_required");

  // An installation id given in the request wins over the one in the settings, even when it is
  // empty: the server must receive the empty string, not inst-1.
  auto wrong =
      call("backend_auth_email_login",
           {{"config", config()},
            {"request", {{"email", "demo@corvi.local"}, {"password", "nope"}, {"installationId", ""}}}});
  EXPECT_EQ(Json::parse(wrong.error())["code"], "invalid_credentials");
  EXPECT_EQ(last_body()["installationId"], "");

  ASSERT_TRUE(
      call("backend_auth_email_register",
           {{"config", config()}, {"request", {{"email", "new@corvi.local"}, {"password", "secret1"}}}}));
  EXPECT_EQ(last_body()["displayName"], nullptr);

  // The three logouts fix the order of choice: the request's token if the key is there, even when
  // empty, then the token from the settings, then null.
  Json with_refresh = config();
  with_refresh["refreshToken"] = "from-config";
  ASSERT_TRUE(call("backend_auth_logout", {{"config", with_refresh}, {"request", {{"refreshToken", ""}}}}));
  EXPECT_EQ(last_body()["refreshToken"], "");
  ASSERT_TRUE(call("backend_auth_logout", {{"config", with_refresh}, {"request", Json::object()}}));
  EXPECT_EQ(last_body()["refreshToken"], "from-config");
  ASSERT_TRUE(call("backend_auth_logout", {{"config", config()}, {"request", Json::object()}}));
  EXPECT_EQ(last_body()["refreshToken"], nullptr);

  // The wrong type is caught while the arguments are decoded, so this error is plain text naming
  // the argument and the command, not the JSON error of the calls above. Only its start is
  // compared.
  EXPECT_THAT(call("backend_auth_email_login", {{"config", config()}, {"request", {{"email", 1}}}}).error(),
              ::testing::StartsWith("invalid argument `request` of command `backend_auth_email_login`"));
}

// The steps share one stored session and build on each other: save, load, refresh, clear. The
// generation returned by the save is what the later answers are checked against and what the clear
// has to present.
TEST_F(BackendCommandsTest, TheStoredSessionRefreshesAgainstTheServer) {
  const Json session = Json::parse(server_.issue_session_json());
  auto saved = call("save_corvi_session", {{"request", {{"session", session}, {"newLogin", true}}}});
  ASSERT_TRUE(saved) << saved.error();
  const auto generation = (*saved)["nativeSessionGeneration"];
  auto loaded = call("load_corvi_session", Json::object());
  EXPECT_EQ((*loaded)["session"]["refreshToken"], session["refreshToken"]);
  EXPECT_EQ((*loaded)["path"],
            (home_.dir.path() / "app.corvi.desktop" / "auth" / "corvi-session.json").string());
  // Tokens kept in the file because no secret store answered are told once,
  // with the answer that kept them there.
  const bool in_file = test_support::read_file((*loaded)["path"].get<std::string>())
                           .find(session["refreshToken"].get<std::string>()) != std::string::npos;
  EXPECT_EQ(saved->contains("tokensInSessionFile"), in_file);
  EXPECT_FALSE(loaded->contains("tokensInSessionFile"));

  auto refreshed = call("backend_auth_session_refresh",
                        {{"config", config()}, {"request", {{"refreshToken", session["refreshToken"]}}}});
  ASSERT_TRUE(refreshed) << refreshed.error();
  // The refresh hands out a new refresh token but stays in the same login, so the generation does
  // not change.
  EXPECT_NE((*refreshed)["refreshToken"], session["refreshToken"]);
  EXPECT_EQ((*refreshed)["nativeSessionGeneration"], generation);
  EXPECT_EQ(
      json_policy::canonical(last_body()),
      json_policy::canonical(Json{{"installationId", "inst-1"}, {"refreshToken", session["refreshToken"]}}));

  auto cleared =
      call("clear_corvi_session", {{"expectedNativeSessionGeneration", generation}, {"forLogout", true}});
  ASSERT_TRUE(cleared) << cleared.error();
  // The test never saved the refreshed tokens, so getting the new one back from the clear shows
  // that the refresh command stored it by itself.
  EXPECT_EQ((*cleared)["refreshToken"], (*refreshed)["refreshToken"]);
  EXPECT_EQ((*call("load_corvi_session", Json::object()))["session"], nullptr);
}

TEST_F(BackendCommandsTest, TheSmokeRequestForwardsEveryEventUnderItsOwnRun) {
  const Json token = Json::parse(server_.issue_session_json())["accessToken"];
  // Two runs with the same token, made one after the other, so that their events can be told apart
  // only by the run id. The body read below belongs to the second.
  auto first = call("backend_responses_smoke", {{"config", config(token)}});
  auto second = call("backend_responses_smoke", {{"config", config(token)}});
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*first)["status"], "completed");
  const Json body = last_body();
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["metadata"]["installationId"], "inst-1");
  EXPECT_EQ(server_.requests().back().headers.at("accept"), "text/event-stream");

  std::vector<Json> payloads;
  // The app records every event it emits, so the list is narrowed to the one name before counting.
  for (const auto& emitted : app_.events()) {
    if (emitted.event == "corvi-backend-response-event") payloads.push_back(emitted.payload);
  }
  // Two requests of three events each make six: 0 to 2 belong to the first run and 3 to 5 to the
  // second. The check must be fatal, because the lines below index into the list.
  ASSERT_EQ(payloads.size(), 6u);
  EXPECT_EQ(payloads[0]["event"]["event"], "response.created");
  EXPECT_EQ(payloads[0]["localRunId"], payloads[2]["localRunId"]);
  EXPECT_NE(payloads[0]["localRunId"], payloads[3]["localRunId"]) << "two requests never share a run";
  // The id on the events is the one sent to the server in that request's body, so both sides speak
  // of the same run.
  EXPECT_EQ(payloads[3]["localRunId"], body["localRunId"]);
}

}  // namespace
