// What a new user meets in corvi-desktop's real window, with WebDriver clicks
// only: a sign-in while the stand-in server is down names the network and
// signs in once it is back; clicks on text leave the window where it was; a
// Chinese environment without its system locale gets the Chinese card.

#include <gtest/gtest.h>

#include <string>

#include "fakes/fake_corvi_server/fake_corvi_server.h"
#include "support/gui_app.h"

namespace {

using test_support::poll_for;
using test_support::PrivateFolders;
using test_support::shown;
using test_support::start_session;

constexpr const char* kEmail = "new.user@corvi.local";
constexpr const char* kPassword = "246810";

std::string text_of(test_support::WebDriverSession& session, const std::string& css) {
  const auto found = session.execute(
      "const node = document.querySelector(arguments[0]); return node ? node.textContent : null",
      Json::array({css}));
  return found && found->is_string() ? found->get<std::string>() : std::string();
}

// Whether every element inside `css` shows its whole text (none is cut).
Json shown_whole(test_support::WebDriverSession& session, const std::string& css) {
  return session
      .execute(
          "return [...document.querySelectorAll(arguments[0] + ' *')]"
          ".every((node) => node.scrollWidth <= node.clientWidth)",
          Json::array({css}))
      .value_or(Json());
}

TEST(FirstRunWindow, ASignInWithTheServerDownNamesTheNetworkAndTryAgainSignsIn) {
  // A port that nothing answers on until the server starts on it.
  int port = 0;
  {
    fake_corvi_server::FakeCorviServer probe;
    ASSERT_TRUE(probe.running());
    port = probe.port();
  }
  PrivateFolders folders;
  auto session = start_session(folders);
  ASSERT_TRUE(session);
  test_support::use_server(*session, "http://127.0.0.1:" + std::to_string(port));

  // The readiness warning: the server cannot be reached, its detail in full.
  ASSERT_FALSE(shown(*session, "[data-testid=sign-in-readiness]").empty());
  const std::string warning = text_of(*session, "[data-testid=sign-in-readiness]");
  EXPECT_NE(warning.find("Corvi-Server is unavailable. Check your network connection"), std::string::npos)
      << warning;
  EXPECT_NE(warning.find("Corvi-Server request failed because of a network error."), std::string::npos)
      << warning;
  EXPECT_EQ(shown_whole(*session, "[data-testid=sign-in-readiness]"), Json(true));

  // With no browser sign-in the e-mail form leads, open.
  for (const auto& [css, typed] : {std::pair<std::string, std::string>{"input[name=email]", kEmail},
                                   {"input[name=password]", kPassword},
                                   {"form button[type=submit]", ""}}) {
    const std::string element = shown(*session, css);
    const Status done = typed.empty() ? session->click(element) : session->type(element, typed);
    ASSERT_TRUE(done) << css << ": " << done.error();
  }
  const std::string retry = shown(*session, "[data-testid=sign-in-retry]");
  ASSERT_FALSE(retry.empty());
  const std::string alert = text_of(*session, "[role=alert]");
  EXPECT_NE(alert.find("Corvi-Server cannot be reached"), std::string::npos) << alert;
  EXPECT_EQ(alert.find("Check your account details"), std::string::npos) << alert;
  EXPECT_NE(alert.find("Corvi-Server request failed because of a network error."), std::string::npos)
      << alert;

  // The server comes back: "Try again" signs in. The page notices the server
  // first (it asks again every few seconds), and its answer moves the buttons:
  // a click while they move lands beside them, so it is pressed once they stand.
  fake_corvi_server::FakeCorviServer server({.port = port, .demo_email = kEmail, .demo_code = kPassword});
  ASSERT_TRUE(server.running());
  EXPECT_EQ(poll_for(Json(true),
                     [&] {
                       return Json(text_of(*session, "[data-testid=sign-in-readiness]")
                                       .find("Corvi-Server is unavailable") == std::string::npos);
                     }),
            Json(true));
  ASSERT_TRUE(session->click(shown(*session, "[data-testid=sign-in-retry]")));
  ASSERT_EQ(poll_for(Json(true), [&] { return Json(bool(session->find("[data-testid=signed-in]"))); }),
            Json(true))
      << "not signed in; the sign-in screen shows: " << text_of(*session, "[data-testid=sign-in-screen]")
      << "; e-mail sign-ins the server had: " << server.count("POST", "/api/auth/email/login");
  EXPECT_EQ(server.count("POST", "/api/auth/email/login"), 1u);
}

TEST(FirstRunWindow, ClicksOnTextLeaveTheWindowWhereItWas) {
  PrivateFolders folders;
  auto session = start_session(folders);
  ASSERT_TRUE(session);
  ASSERT_FALSE(shown(*session, "[data-testid=sign-in-readiness]").empty());
  const auto before = session->window_rect();
  ASSERT_TRUE(before) << before.error();
  for (const std::string css :
       {"#sign-in-title", "[data-testid=sign-in-screen] header p", "[data-testid=sign-in-readiness] span",
        "[data-testid=sign-in-readiness] span"}) {
    const std::string element = shown(*session, css);
    ASSERT_TRUE(session->click(element)) << css;
  }
  // The page has answered the clicks (any drag it asked for went first).
  EXPECT_EQ(session->execute("return !!document.querySelector('#sign-in-title')").value_or(Json()),
            Json(true));
  const auto after = session->window_rect();
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ((*after)["x"], (*before)["x"]);
  EXPECT_EQ((*after)["y"], (*before)["y"]);
}

TEST(FirstRunWindow, AChineseEnvironmentWithoutItsSystemLocaleGetsChinese) {
  PrivateFolders folders;
  auto env = folders.env();
  // This machine has no Chinese locale installed; the text alone decides.
  env.insert(env.end(), {{"LANG", "zh_CN.UTF-8"}, {"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANGUAGE", ""}});
  auto session = test_support::WebDriverSession::start(test_support::kGuiProgram, {}, env);
  ASSERT_TRUE(session) << session.error();
  ASSERT_FALSE(shown(**session, "#sign-in-title").empty());
  EXPECT_EQ(poll_for(Json("登录 Corvi"), [&] { return Json(text_of(**session, "#sign-in-title")); }),
            Json("登录 Corvi"));
  EXPECT_EQ((*session)->execute("return document.documentElement.lang").value_or(Json()), Json("zh-CN"));
}

}  // namespace
