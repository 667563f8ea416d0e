/*
 * Covers both ends of the application's life. `run_startup_worker` is given recording steps and
 * must run them in a fixed order, report failures on stderr and go on regardless. `on_exit_signal`
 * is tested with real signals raised in the test process: the first one sets the flag and asks for
 * the exit, and a later one changes nothing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <future>
#include <string>
#include <vector>

#include "common/exit_signal.h"
#include "shell/corvi_desktop_lib.h"

namespace {

using namespace std::chrono_literals;

TEST(StartupWorker, ReportsFailedStepsAndStillStartsTheRuntime) {
  // For the panel, false means nothing was refreshed and prints nothing, true prints a notice, and
  // an error prints its reason.
  const struct {
    const char* name;
    Status storage;
    Result<bool> panel;
    const char* printed;
  } cases[] = {
      {"all well", {}, false, ""},
      {"storage fails", fail("disk full"), false, "Corvi: storage initialization failed: disk full\n"},
      {"panel refreshed", {}, true, "Corvi: refreshed the installed AE panel before starting the runtime.\n"},
      {"both fail", fail("disk full"), fail("no CEP folder"),
       "Corvi: storage initialization failed: disk full\n"
       "Corvi: AE panel refresh before runtime start failed: no CEP folder\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> order;
    corvi_desktop_lib::StartupSteps steps{
        .initialize_storage =
            [&] {
              order.push_back("storage");
              return c.storage;
            },
        .refresh_ae_panel =
            [&] {
              order.push_back("panel");
              return c.panel;
            },
        .start_runtime = [&] { order.push_back("runtime"); },
    };
    // Capturing must start before the worker runs, and `GetCapturedStderr` ends it, so each round
    // needs its own pair.
    testing::internal::CaptureStderr();
    corvi_desktop_lib::run_startup_worker(steps);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.printed);
    // The same order is expected in every row, so neither a failed storage step nor a failed panel
    // step may hold back the runtime.
    EXPECT_EQ(order, (std::vector<std::string>{"storage", "panel", "runtime"}));
  }
  // Steps of subsystems not in the application are skipped; the others run.
  std::vector<std::string> ran;
  testing::internal::CaptureStderr();
  // With no steps set at all, the worker must return without calling an empty function or printing
  // anything.
  corvi_desktop_lib::run_startup_worker({});
  corvi_desktop_lib::run_startup_worker({.start_runtime = [&] { ran.push_back("runtime"); }});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(ran, std::vector<std::string>{"runtime"});
}

TEST(ExitSignal, ATerminationSignalAsksForTheExitOnce) {
  std::promise<void> asked;
  // A promise can be fulfilled only once, so a repeated exit request needs one of its own; this
  // one is expected to stay unfulfilled.
  std::promise<void> asked_again;
  std::atomic<int> exits{0};
  ASSERT_TRUE(process_util::on_exit_signal([&] {
    const int count = ++exits;
    if (count == 1) asked.set_value();
    if (count == 2) asked_again.set_value();
  }));
  EXPECT_FALSE(process_util::EXIT_SIGNAL.load());
  // Raised only after the handler is installed, because SIGTERM's default action would end the
  // test process itself.
  ASSERT_EQ(std::raise(SIGTERM), 0);
  ASSERT_EQ(asked.get_future().wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(process_util::EXIT_SIGNAL.load());

  // A second signal is absorbed by the same flag: the process lives on and
  // the action is not asked again (the watcher would answer it at once).
  ASSERT_EQ(std::raise(SIGINT), 0);
  // Here the timeout is the success: the wait has to run its full 300 ms without a second request.
  EXPECT_EQ(asked_again.get_future().wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(exits.load(), 1);
}

}  // namespace
