// Archive and restore in corvi-desktop's real window, beside the stand-ins as
// scripts/run starts them (the harness sidecar and the runtime the program
// ships for local runs, and the stand-in Corvi-Server), with WebDriver clicks
// and key presses only: a conversation the user sends a turn in is known to
// the server through that turn alone (the sidecar asks the host to register
// the turn as billable), so once archived from the sidebar it is listed on the
// Archive page, and restored there the server holds it as active again.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "common/http.h"
#include "fakes/fake_corvi_server/fake_corvi_server.h"
#include "support/gui_app.h"

namespace {

using test_support::poll_for;
using test_support::PrivateFolders;
using test_support::shown;

constexpr const char* kEnter = "\xEE\x80\x87";   // WebDriver's Enter key, U+E007
constexpr const char* kEscape = "\xEE\x80\x8C";  // and its Escape key, U+E00C

class ArchiveWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.running());
    test_support::shared_display();
    auto env = folders_.env();
    env.emplace_back("CORVI_NODE_PATH", CORVI_NODE);
    auto started = test_support::WebDriverSession::start(test_support::kGuiProgram, {}, env);
    ASSERT_TRUE(started) << started.error();
    session_ = std::move(*started);
    test_support::sign_in_to(*session_, server_.issue_session_json(), server_.base_url());
  }

  void click(const std::string& css) { test_support::click_shown(*session_, css); }

  Json run(const std::string& script, Json args = Json::array()) {
    return session_->execute(script, std::move(args)).value_or(Json());
  }

  // The texts of the rows `css` matches.
  Json rows(const std::string& css) {
    return run("return [...document.querySelectorAll(arguments[0])].map((row) => row.textContent)",
               Json::array({css}));
  }
  Json lists(const std::string& css, const std::string& text) {
    return Json(rows(css).dump().find(text) != std::string::npos);
  }

  std::size_t billed_turns() const {
    return static_cast<std::size_t>(std::ranges::count_if(server_.requests(), [](const auto& request) {
      return request.method == "POST" && request.path.starts_with("/api/sessions/") &&
             request.path.ends_with("/turn");
    }));
  }

  fake_corvi_server::FakeCorviServer server_{{.demo_email = "archive.user@corvi.local"}};
  PrivateFolders folders_;
  std::unique_ptr<test_support::WebDriverSession> session_;
};

TEST_F(ArchiveWindow, AConversationWithATurnIsArchivedFromTheSidebarAndRestoredInTheSettings) {
  const std::string editor = shown(*session_, "[data-testid=signed-in] [data-testid=composer-editor]");
  ASSERT_FALSE(editor.empty());
  ASSERT_TRUE(session_->type(editor, std::string("Fade the logo in") + kEnter));
  ASSERT_EQ(poll_for(Json(true), [&] { return Json(test_support::answers_ended(*session_, 1)); }),
            Json(true));

  const std::string sidebar = "[data-testid=sidebar-session]";
  ASSERT_EQ(poll_for(Json(true), [&] { return lists(sidebar, "Fade"); }), Json(true)) << rows(sidebar);
  click("[data-testid=sidebar-session][aria-current=page]");
  click("[data-testid=sidebar-archive]");
  EXPECT_EQ(poll_for(Json(false), [&] { return lists(sidebar, "Fade"); }), Json(false)) << rows(sidebar);

  click("[data-testid=open-settings]");
  click("[data-testid=settings-tab-archive]");
  // The one conversation of the account is listed (under the server's title,
  // which the stand-in server, seeing no messages, leaves blank).
  const std::string archived = "[data-testid=settings-archive-row]";
  ASSERT_EQ(poll_for(Json(1u), [&] { return Json(rows(archived).size()); }), Json(1u))
      << "the Archive page lists " << rows(archived) << "; the server heard " << billed_turns()
      << " billed turns";
  click("[data-testid=settings-archive-row] button");
  EXPECT_EQ(poll_for(Json::array(), [&] { return rows(archived); }), Json::array());
  // The server holds it as active again, as the conversation of the session
  // the turn ran in.
  http::Request listing{.method = "GET", .url = server_.base_url() + "/api/conversations"};
  listing.headers = {{"Authorization", "Bearer listing"}};
  const auto listed = http::perform(listing);
  ASSERT_TRUE(listed) << listed.error().message;
  const Json active = Json::parse(listed->body, nullptr, false);
  ASSERT_TRUE(active.contains("data") && active["data"].size() == 1) << listed->body;
  EXPECT_EQ(active["data"][0]["status"], Json("active")) << listed->body;
  EXPECT_EQ(active["data"][0]["metadata"]["source"], Json("api.messages")) << listed->body;
  const std::string server_id = active["data"][0].value("id", "");

  // Back in the sidebar it is the one conversation it was, saved as usual:
  // no recovery copies beside it, now or after a reload (which lists what the
  // store holds and merges the server's list again). The server's title is
  // blank, so it shows untitled.
  const auto focused = session_->find(":focus");
  ASSERT_TRUE(session_->type(focused ? *focused : shown(*session_, "body"), kEscape));
  EXPECT_EQ(
      poll_for(Json(0), [&] { return run("return document.querySelectorAll('[role=dialog]').length"); }),
      Json(0));
  const auto restored = [&] {
    std::size_t untitled = 0;
    for (const Json& row : rows(sidebar)) {
      const std::string text = row.get<std::string>();
      if (text.find("Recovery copy") != std::string::npos) return Json("recovery copy: " + text);
      if (text.find("Untitled conversation") != std::string::npos) ++untitled;
    }
    return Json(untitled);
  };
  EXPECT_EQ(poll_for(Json(1u), restored), Json(1u)) << rows(sidebar);
  // Opening it asks the server for the responses it keeps of it, which the
  // thread is filled from (the archive took the local events with it).
  click("[data-testid=sidebar-session]:not([aria-current=page])");
  const auto asked = [&] {
    return Json(std::ranges::any_of(server_.requests(), [&](const auto& request) {
      return request.method == "GET" && request.path == "/api/conversations/" + server_id + "/responses";
    }));
  };
  EXPECT_EQ(poll_for(Json(true), asked), Json(true));
  test_support::reload_page(*session_);
  ASSERT_FALSE(shown(*session_, "[data-testid=signed-in] [data-testid=composer-editor]").empty());
  EXPECT_EQ(poll_for(Json(1u), restored), Json(1u)) << rows(sidebar);
  EXPECT_EQ(restored(), Json(1u)) << rows(sidebar);
}

}  // namespace
