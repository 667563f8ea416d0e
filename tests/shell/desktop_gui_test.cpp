// corvi-desktop itself in a real window under a display, driven through
// WebKitWebDriver and from outside.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <string>
#include <thread>

#include "common/subprocess.h"
#include "support/eventually.h"
#include "support/gui_app.h"

namespace {

using namespace std::chrono_literals;

using test_support::kGuiProgram;
using test_support::poll_for;
using test_support::PrivateFolders;
using test_support::start_session;

// Wraps a value the way a successful `invoke` reports it, so whole answers can be compared with
// one equality.
Json ok(Json value) {
  return {{"ok", std::move(value)}};
}

TEST(DesktopWindow, OpensTheMainWindowOnTheBootPage) {
  PrivateFolders folders;
  auto session = start_session(folders);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->execute("return document.title"), Json("Corvi After Effects Agent"));
  EXPECT_EQ(session->execute("return window.__CORVI_BRIDGE__.label"), Json("main"));
  const auto size = session->invoke("window:inner_size");
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(*size, ok({{"height", 860}, {"width", 1280}}));
  // The answer is the locale the application settled on, not an echo of the request: zh-Hans comes
  // back as zh-CN.
  EXPECT_EQ(session->invoke("set_ui_locale", {{"locale", "zh-Hans"}}), ok("zh-CN"));
  EXPECT_EQ(session->invoke("renderer_log_error", {{"line", "CORVI_RENDERER_DIAG gui-test"}}), ok(nullptr));

  // The start-up worker builds the files tree in the fresh home.
  const auto prompt = folders.home / ".corvi-files" / "builtin" / "CORVI.md";
  // The worker runs beside the window, so the file may appear late. This polls for at most 400 *
  // 50 ms, about 20 seconds plus overhead, and leaves the verdict to the check after the loop.
  for (int i = 0; i < 400 && !std::filesystem::exists(prompt); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(std::filesystem::exists(prompt));
  const auto paths = session->invoke("corvi_files_paths");
  ASSERT_TRUE(paths) << paths.error();
  EXPECT_EQ((*paths)["ok"]["systemRoot"], (folders.home / ".corvi-files").string());

  test_support::save_screenshot(*session, "corvi-desktop-main-window.png");
}

TEST(DesktopWindow, ASecondLaunchWithAQuickLinkShowsTheQuickWindowOnceAndForwardsTheLink) {
  PrivateFolders folders;
  auto session = start_session(folders);
  ASSERT_TRUE(session);
  // Recording has to begin before the first relaunch, or its event would be missed and the counts
  // below would not add up.
  test_support::record_event(*session, "corvi-deep-link");

  for (int launch = 1; launch <= 2; ++launch) {
    SCOPED_TRACE(launch);
    test_support::launch_again(folders, {"corvi://quick-corvi"});

    // The recorded events pile up over both rounds: one entry after the first launch, two after
    // the second. Comparing the whole list shows that each launch forwarded its link exactly once.
    Json expected_links = Json::array();
    for (int i = 0; i < launch; ++i)
      expected_links.push_back({{"urls", {"corvi://quick-corvi"}}});
    EXPECT_EQ(poll_for(expected_links, [&] { return test_support::heard(*session, "corvi-deep-link"); }),
              expected_links);
    // Showing the window may finish after the link event, so this polls too. A failed call becomes
    // null, which differs from the expected answer and so counts as not visible yet.
    EXPECT_EQ(
        poll_for(ok(true),
                 [&] {
                   return session->invoke("window:is_visible", {{"label", "quick-corvi"}}).value_or(Json());
                 }),
        ok(true));
    // Still two windows after the second round: the quick window is reused, not created again.
    EXPECT_EQ(session->invoke("window:get_all_windows"), ok({"main", "quick-corvi"}));
  }
}

// The caught-signal mask of a process, from /proc.
bool catches_sigterm(pid_t pid) {
  // The SigCgt line holds a hexadecimal mask in which signal n has bit n - 1. SIGTERM is 15, so
  // bit 14 (0x4000) is tested. `substr(7)` drops the label and `stoull` skips the tab after it. A
  // process that is gone has no such file, which gives false.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("SigCgt:")) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
  }
  return false;
}

// The signal may only be sent once the handler is in place; before that, SIGTERM's default action
// would kill the process and it would not exit with code 0.
TEST(DesktopWindow, SigtermEndsTheApplicationWithCodeZero) {
  test_support::shared_display();
  PrivateFolders folders;
  subprocess::Options options{.argv = {kGuiProgram.string()}};
  options.env = folders.env();
  auto desktop = subprocess::spawn(options);
  ASSERT_TRUE(desktop) << desktop.error();
  // The setup hook has installed its handler once the process catches SIGTERM.
  ASSERT_TRUE(test_support::eventually([&] { return catches_sigterm(desktop->pid()); }));
  ASSERT_TRUE(desktop->signal(SIGTERM));
  const auto status = desktop->wait_until(std::chrono::steady_clock::now() + 60s);
  // Two layers are checked before `**status`: the wait itself may fail, or it may succeed with no
  // exit status to give.
  ASSERT_TRUE(status && *status);
  EXPECT_EQ(**status, subprocess::ExitStatus::exited(0));
}

TEST(DesktopWindow, ASecondLaunchThatTheFirstDoesNotAnswerSaysSoAndEnds) {
  // The first instance is stopped: it listens, but takes no launch. The
  // second waits for it, says it is running, and ends instead of running
  // beside it on the same profile.
  test_support::shared_display();
  PrivateFolders folders;
  // Both launches use these same options, so the second one meets the first one's home and
  // profile.
  subprocess::Options options{.argv = {kGuiProgram.string()}};
  options.env = folders.env();
  auto first = subprocess::spawn(options);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(test_support::eventually([&] { return catches_sigterm(first->pid()); }));
  ASSERT_TRUE(first->signal(SIGSTOP));
  const auto second = subprocess::run(options, {.timeout = 60s});
  // The first instance is resumed before the second's result is checked, so a failed check on that
  // result does not leave it stopped. SIGCONT must also come for SIGTERM to be handled, since a
  // stopped process runs no handler.
  ASSERT_TRUE(first->signal(SIGCONT));
  ASSERT_TRUE(first->signal(SIGTERM));
  const auto ended = first->wait_until(std::chrono::steady_clock::now() + 60s);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->status, subprocess::ExitStatus::exited(1)) << second->err;
  // The reason goes to stderr along with exit code 1, while the first instance, once resumed,
  // still ends normally with 0.
  EXPECT_NE(second->err.find("is already running but did not answer"), std::string::npos) << second->err;
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ(**ended, subprocess::ExitStatus::exited(0));
}

}  // namespace
