// The window's page when its web process dies, as when WebKit's graphics
// crash under load: the program logs the stop and loads the page again in a
// new web process, and WebKitWebDriver ends its session with the page, which
// the test kit then reports at once with its reason instead of waiting out
// every later step.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fakes/fake_corvi_server/fake_corvi_server.h"
#include "support/gui_app.h"
#include "support/temp_dir.h"

namespace {

using test_support::poll_for;

// The web processes of the program run with home folder `home`.
std::vector<pid_t> web_processes(const std::filesystem::path& home) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (!test_support::read_file(entry.path() / "comm").starts_with("WebKitWebProces")) continue;
    const std::string environment = test_support::read_file(entry.path() / "environ");
    if (environment.find("HOME=" + home.string() + '\0') != std::string::npos)
      found.push_back(std::stoi(name));
  }
  return found;
}

TEST(PageCrash, AKilledWebProcessIsLoggedThePageLoadsAgainAndTheSessionEndsWithItsReason) {
  fake_corvi_server::FakeCorviServer server{{.demo_email = "crash.user@corvi.local"}};
  ASSERT_TRUE(server.running());
  test_support::PrivateFolders folders;
  auto session = test_support::start_session(folders);
  ASSERT_TRUE(session);
  test_support::sign_in_to(*session, server.issue_session_json(), server.base_url());
  const std::vector<pid_t> before = web_processes(folders.home.path());
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(test_support::page_stops(folders), "");

  for (const pid_t pid : before)
    ASSERT_EQ(::kill(pid, SIGKILL), 0) << pid;
  EXPECT_EQ(poll_for(Json(true),
                     [&] {
                       std::ignore = session->execute("return true");
                       return Json(!session->ended().empty());
                     }),
            Json(true))
      << "the session outlived its page";
  EXPECT_NE(session->ended().find("page crash"), std::string::npos) << session->ended();
  // Every later step fails at once with the reason.
  EXPECT_NONFATAL_FAILURE(test_support::shown(*session, "body"), "ended the session");

  EXPECT_EQ(poll_for(Json(true), [&] { return Json(!test_support::page_stops(folders).empty()); }),
            Json(true));
  EXPECT_TRUE(test_support::page_stops(folders).ends_with(
      "The page of window `main` stopped (crashed); loading it again.\n"))
      << test_support::page_stops(folders);
  const Json reloaded = poll_for(Json(true), [&] {
    const auto now = web_processes(folders.home.path());
    return Json(!now.empty() &&
                std::ranges::none_of(now, [&](pid_t pid) { return std::ranges::count(before, pid) > 0; }));
  });
  EXPECT_EQ(reloaded, Json(true)) << "no new web process took the page";
}

}  // namespace
