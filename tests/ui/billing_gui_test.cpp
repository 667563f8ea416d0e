// Credits and the account in corvi-desktop's real window against the stand-in
// Corvi-Server, with WebDriver clicks only: a package bought from the Usage
// page shows its payment code, the server's word that it was paid turns the
// dialog to "Payment received" and the Usage balance follows; an avatar
// chosen from a file reaches the server and is still shown after a restart.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "fakes/fake_corvi_server/fake_corvi_server.h"
#include "support/gui_app.h"

namespace {

using test_support::poll_for;
using test_support::PrivateFolders;
using test_support::shown;

class BillingWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.running());
    start();
  }

  // Starts the program signed in to the stand-in server's demo account, as
  // after an earlier sign-in, and waits for the workspace.
  void start() {
    session_ = test_support::start_session(folders_);
    ASSERT_TRUE(session_);
    test_support::sign_in_to(*session_, server_.issue_session_json(), server_.base_url());
  }

  void open_settings(const std::string& tab) {
    click("[data-testid=open-settings]");
    click("[data-testid=settings-" + std::string(tab == "user" ? "account-entry" : "tab-" + tab) + "]");
    ASSERT_FALSE(shown(*session_, "[data-testid=settings-page-" + tab + "]").empty());
  }

  void click(const std::string& css) { test_support::click_shown(*session_, css); }
  Json text_of(const std::string& css) { return test_support::element_text(*session_, css); }

  fake_corvi_server::FakeCorviServer server_{{.demo_email = "billing.user@corvi.local"}};
  PrivateFolders folders_;
  std::unique_ptr<test_support::WebDriverSession> session_;
};

TEST_F(BillingWindow, APaidPackageSaysSoAndTheUsageBalanceFollows) {
  open_settings("usage");
  EXPECT_EQ(poll_for(Json("5,000"), [&] { return text_of("[data-testid=usage-balance]"); }), Json("5,000"));
  click("[data-testid=usage-top-up]");
  click("[data-testid=billing-package-plus]");
  click("[data-testid=billing-pay]");
  // The code is drawn from the order's payment text.
  EXPECT_EQ(poll_for(Json(true),
                     [&] {
                       return session_
                           ->execute(R"js(
                             const code = document.querySelector('[data-testid=billing-qr]');
                             return !!code && code.complete && code.naturalWidth > 0 && code.src.startsWith('data:image/');
                           )js")
                           .value_or(Json());
                     }),
            Json(true));
  const std::string order = server_.last_order_id();
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(server_.count("POST", "/api/billing/orders"), 1u);
  ASSERT_TRUE(server_.set_order_status(order, "paid"));
  EXPECT_EQ(
      poll_for(Json(true),
               [&] {
                 const Json text = text_of("[data-testid=billing-paid-balance]");
                 return Json(text.is_string() && text.get<std::string>().find("15,500") != std::string::npos);
               }),
      Json(true));
  EXPECT_NE(text_of("[data-testid=billing-paid]").dump().find("Payment received"), std::string::npos);
  click("[data-testid=billing-paid] button");
  EXPECT_EQ(poll_for(Json("15,500"), [&] { return text_of("[data-testid=usage-balance]"); }), Json("15,500"));
}

TEST_F(BillingWindow, AnAvatarChosenFromAFileReachesTheServerAndIsShownAfterARestart) {
  const std::filesystem::path picture = folders_.home / "me.png";
  test_support::write_file(picture, fake_corvi_server::png());
  open_settings("user");
  // The chooser is the page's own file input; the driver hands it the path as a person's choice would.
  ASSERT_TRUE(session_->type(shown(*session_, "[data-testid=settings-avatar-file]"), picture.string()));
  const auto avatar_shown = [&] {
    return session_
        ->execute(R"js(
          const image = document.querySelector('[data-testid=settings-avatar-button] img');
          return !!image && image.complete && image.naturalWidth > 0;
        )js")
        .value_or(Json());
  };
  EXPECT_EQ(poll_for(Json(true), avatar_shown), Json(true));
  ASSERT_EQ(server_.count("POST", "/api/profile/avatar"), 1u);
  const auto uploads = server_.requests();
  const auto upload = std::ranges::find(uploads, std::string("/api/profile/avatar"),
                                        &fake_corvi_server::RecordedRequest::path);
  ASSERT_EQ(upload->parts.size(), 1u);
  EXPECT_EQ(upload->parts[0].content, fake_corvi_server::png());
  EXPECT_EQ(upload->parts[0].content_type, "image/png");

  session_.reset();
  start();
  open_settings("user");
  EXPECT_EQ(poll_for(Json(true), avatar_shown), Json(true));
}

}  // namespace
