// Two accounts on one computer, in corvi-desktop's real window, with WebDriver
// clicks and key presses: the first names a conversation and leaves a draft,
// signs out, and a second signs in while its conversation store answers
// slowly. Nothing of the first is ever drawn for the second nor stored under
// it, and the first finds its work whole when it signs in again.

#include <gtest/gtest.h>

#include <string>

#include "fakes/fake_corvi_server/fake_corvi_server.h"
#include "support/gui_app.h"

namespace {

using test_support::poll_for;
using test_support::PrivateFolders;
using test_support::shown;

constexpr const char* kEnter = "\xEE\x80\x87";  // WebDriver's Enter key, U+E007
constexpr const char* kSecondEmail = "second.person@corvi.local";
constexpr const char* kSecondPassword = "second-secret";

class AccountsWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.running());
    second_id_ = server_.add_account(kSecondEmail, kSecondPassword);
    session_ = test_support::start_session(folders_);
    ASSERT_TRUE(session_);
    test_support::sign_in_to(*session_, server_.issue_session_json(), server_.base_url());
  }

  void click(const std::string& css) { test_support::click_shown(*session_, css); }

  Json run(const std::string& script, Json args = Json::array()) {
    return session_->execute(script, std::move(args)).value_or(Json());
  }

  void type(const std::string& css, const std::string& text) {
    const auto done = session_->type(shown(*session_, css), text);
    ASSERT_TRUE(done) << css << ": " << done.error();
  }

  void sign_out() {
    click("[data-testid=open-settings]");
    click("[data-testid=settings-account-entry]");
    click("[data-testid=settings-sign-out]");
    click("[data-testid=settings-dialog] .corvi-settings-confirm button.text-error");
    ASSERT_FALSE(shown(*session_, "[data-testid=sign-in-screen]").empty());
  }

  // What is kept for the account `user_id`: its conversations and workspace
  // state in the native store, and the drafts the page keeps under its id.
  std::string stored_for(const std::string& user_id, const std::string& email) {
    const Json account = {{"corviUserId", user_id}, {"email", email}};
    const auto listed = session_->invoke("list_conversations", {{"account", account}});
    const auto state = session_->invoke("load_conversation_workspace_state", {{"account", account}});
    const Json drafts = run(R"js(
      const key = JSON.stringify([arguments[0]]).slice(1, -1);
      return Object.keys(localStorage).filter((name) => name.includes(key)).map((name) => localStorage.getItem(name));
    )js",
                            Json::array({user_id}));
    return (listed ? listed->dump() : listed.error()) + (state ? state->dump() : state.error()) +
           drafts.dump();
  }

  static constexpr const char* kSidebarTitles =
      "return [...document.querySelectorAll('[data-testid=sidebar-session]')].map((row) => row.textContent)";
  static constexpr const char* kComposerText =
      "return document.querySelector('[data-testid=composer-editor]')?.textContent ?? null";

  fake_corvi_server::FakeCorviServer server_{{.demo_email = "first.person@corvi.local"}};
  PrivateFolders folders_;
  std::unique_ptr<test_support::WebDriverSession> session_;
  std::string second_id_;
};

TEST_F(AccountsWindow, TheNextAccountNeverSeesNorStoresThePreviousOnesWork) {
  // The first account names its conversation and leaves a draft.
  click("[data-testid=top-bar-title]");
  // The field takes the focus and selects the old title a moment after it shows.
  ASSERT_EQ(poll_for(Json(true),
                     [&] {
                       return run("return document.activeElement?.dataset.testid === 'top-bar-title-input'");
                     }),
            Json(true));
  type("[data-testid=top-bar-title-input]", std::string("Plan of A") + kEnter);
  type("[data-testid=composer-editor]", "draft of A");
  const auto saved_first = [&] {
    const std::string stored = stored_for("user_demo", "first.person@corvi.local");
    return Json(stored.find("Plan of A") != std::string::npos &&
                stored.find("draft of A") != std::string::npos);
  };
  sign_out();
  EXPECT_EQ(poll_for(Json(true), saved_first), Json(true))
      << stored_for("user_demo", "first.person@corvi.local");

  // From here on, the page notes every text it is given that names the first
  // account's work; the next account's store answers only when released.
  const Json watching = run(R"js(
    window.__corviSeenOfA = [];
    const note = (text) => { if (text && text.includes('of A')) window.__corviSeenOfA.push(text.slice(0, 200)); };
    new MutationObserver((changes) => {
      for (const change of changes) {
        if (change.type === 'characterData') note(change.target.data);
        for (const node of change.addedNodes ?? []) note(node.textContent);
        if (change.type === 'attributes') note(change.target.getAttribute(change.attributeName));
      }
    }).observe(document.documentElement, { subtree: true, childList: true, characterData: true, attributes: true });
    let release;
    const held = new Promise((done) => (release = done));
    window.__corviReleaseStore = () => release();
    const send = window.fetch;
    window.fetch = (resource, init) =>
      String(resource).startsWith('ipc://localhost/initialize_conversation_store')
        ? held.then(() => send.call(window, resource, init))
        : send.call(window, resource, init);
    return true;
  )js");
  ASSERT_EQ(watching, Json(true));
  test_support::first_run_seen(*session_, second_id_);
  test_support::sign_in(*session_, kSecondEmail, kSecondPassword);

  // Signed in, its store still loading: the window shows no conversation of
  // anyone's, and there is nothing to type into yet.
  EXPECT_EQ(run("return document.querySelector('[data-testid=composer-editor]') === null"), Json(true));
  EXPECT_EQ(run("return window.__corviSeenOfA"), Json::array());
  EXPECT_EQ(run("return window.__corviReleaseStore() ?? true"), Json(true));
  ASSERT_FALSE(shown(*session_, "[data-testid=signed-in] [data-testid=composer-editor]").empty());
  type("[data-testid=composer-editor]", "draft of B");
  EXPECT_EQ(
      poll_for(
          Json(true),
          [&] { return Json(stored_for(second_id_, kSecondEmail).find("draft of B") != std::string::npos); }),
      Json(true));
  EXPECT_EQ(run("return window.__corviSeenOfA"), Json::array());
  EXPECT_EQ(stored_for(second_id_, kSecondEmail).find("of A"), std::string::npos)
      << stored_for(second_id_, kSecondEmail);

  // The first account signs in again and finds its conversation and draft.
  sign_out();
  test_support::sign_in(*session_, "first.person@corvi.local", server_.demo_code());
  ASSERT_FALSE(shown(*session_, "[data-testid=signed-in] [data-testid=composer-editor]").empty());
  EXPECT_EQ(poll_for(Json(true),
                     [&] {
                       const Json titles = run(kSidebarTitles);
                       return Json(titles.dump().find("Plan of A") != std::string::npos);
                     }),
            Json(true))
      << run(kSidebarTitles).dump();
  EXPECT_EQ(poll_for(Json("draft of A"), [&] { return run(kComposerText); }), Json("draft of A"));
  EXPECT_EQ(run(kSidebarTitles).dump().find("of B"), std::string::npos);
}

}  // namespace
