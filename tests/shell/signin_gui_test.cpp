// A new user signs in by e-mail in corvi-desktop's real window, against the
// stand-in Corvi-Server, and the window and the native session agree on who
// is signed in; what the app writes meanwhile no other user can read.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "fakes/fake_corvi_server/fake_corvi_server.h"
#include "support/gui_app.h"

namespace {

using test_support::poll_for;
using test_support::PrivateFolders;
using test_support::shown;
using test_support::start_session;

constexpr const char* kEmail = "new.user@corvi.local";

// The e-mail of the account the native session file holds: null for none,
// the whole answer when it is something else.
Json stored_account(test_support::WebDriverSession& session) {
  const auto loaded = session.invoke("load_corvi_session");
  if (!loaded) return loaded.error();
  const Json stored = loaded->value(Json::json_pointer("/ok/session"), *loaded);
  return stored.is_object() ? stored.value(Json::json_pointer("/user/email"), stored) : stored;
}

TEST(SignInWindow, ANewUserSignsInByEmailAndSeesTheSignedInView) {
  fake_corvi_server::FakeCorviServer server({.demo_email = kEmail});
  ASSERT_TRUE(server.running());
  PrivateFolders folders;
  auto session = start_session(folders);
  ASSERT_TRUE(session);
  ASSERT_FALSE(shown(*session, "[data-testid=sign-in-screen]").empty());
  EXPECT_EQ(stored_account(*session), Json(nullptr)) << "a fresh home has no session";
  test_support::use_server(*session, server.base_url());

  // This build's own server address answers nothing, so the card warns and
  // leads with the e-mail form, open.
  ASSERT_FALSE(shown(*session, "[data-testid=sign-in-readiness]").empty());
  for (const auto& [css, typed] : {std::pair<std::string, std::string>{"input[name=email]", kEmail},
                                   {"input[name=password]", server.demo_code()},
                                   {"form button[type=submit]", ""}}) {
    const std::string element = shown(*session, css);
    const Status done = typed.empty() ? session->click(element) : session->type(element, typed);
    ASSERT_TRUE(done) << css << ": " << done.error();
  }

  ASSERT_FALSE(shown(*session, "[data-testid=signed-in]").empty());
  // The sidebar's account button shows the first letter of the profile's name.
  const auto account = [&] {
    const auto text = session->execute(
        "return document.querySelector('[data-testid=sidebar-account]')?.textContent ?? null");
    return text ? *text : Json(text.error());
  };
  EXPECT_EQ(poll_for(Json("D"), account), Json("D"));
  EXPECT_EQ(server.count("POST", "/api/auth/email/login"), 1u);

  // The window stores the session natively after it shows it.
  EXPECT_EQ(poll_for(Json(kEmail), [&] { return stored_account(*session); }), Json(kEmail));
  EXPECT_TRUE(
      std::filesystem::exists(folders.home / "share" / "app.corvi.desktop" / "auth" / "corvi-session.json"));

  test_support::save_screenshot(*session, "corvi-desktop-signed-in.png");

  // What the app and its web view wrote meanwhile (the session, the page's
  // store of drafts and settings, caches, logs) no other user can read: each
  // of those folders is the user's alone, and so is every file the app writes
  // in its data and log folders.
  session.reset();
  const std::filesystem::path home = folders.home.path();
  const struct {
    std::filesystem::path folder;
    bool files_private;  // false: WebKit's own files, kept out of reach by their folder
  } written[] = {{home / "share" / "app.corvi.desktop", true},
                 {home / "state" / "Corvi" / "logs", true},
                 {home / "share" / "corvi-desktop", false},
                 {home / "cache" / "corvi-desktop", false}};
  for (const auto& [folder, files_private] : written) {
    struct stat info {};
    ASSERT_EQ(::lstat(folder.c_str(), &info), 0) << folder;
    EXPECT_EQ(info.st_mode & 0777, 0700U) << folder;
    if (!files_private) continue;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0) << entry.path();
      if (S_ISREG(info.st_mode)) EXPECT_EQ(info.st_mode & 077, 0U) << entry.path();
    }
  }
}

}  // namespace
