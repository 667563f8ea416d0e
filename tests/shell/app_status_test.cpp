#include "shell/app_status.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "common/subprocess.h"
#include "common/unique_fd.h"
#include "shell/stand_in.h"

namespace app_status {
namespace {

using namespace std::chrono_literals;

// Contains blanks, so a listing line can be split only at the first blank after the pid, not at
// every one.
constexpr const char* kMain =
    "/Applications/Adobe After Effects 2025/Adobe After Effects 2025.app/Contents/MacOS/After Effects";

TEST(AppStatus, KeepsOnlyTheMainAfterEffectsProcessOnMacOS) {
  // Each line is a pid, a blank and the full command. Only 4321 and 9 may survive: blanks around a
  // line and a trailing carriage return are trimmed, and lines without a pid are skipped.
  // Arguments alone do not rule a process out, as -debug passes, while the helper names after the
  // same path do.
  const std::string output =
      std::string("  4321 ") + kMain + "  \n" +
      // Helpers inside the bundle.
      "111 " + kMain + " CEPHtmlEngine\n" +
      "112 /Applications/Adobe After Effects 2025/Adobe After Effects 2025.app/Contents/MacOS/"
      "CEPHtmlEngine.app/Contents/MacOS/CEPHtmlEngine\n" +
      "113 " + kMain + "/../crashpad_handler\n" + "114 " + kMain + " TeamProjectsLocalHub\n" + "115 " +
      kMain + " dynamiclinkmanager\n" + "116 " + kMain + " AESelfLink\n" +
      // A tool outside the bundle's executable folder.
      "117 /Applications/Adobe After Effects 2025/aerender\n" +
      // Letter case of the path does not matter; the command keeps its own.
      "9 /APPLICATIONS/ADOBE AFTER EFFECTS 2024/ADOBE AFTER EFFECTS 2024.APP/CONTENTS/MACOS/"
      "AFTER EFFECTS -debug\r\n" +
      "\n   \nno-blank-here\n";
  const Json processes = process_list(platform::bundle_processes_in(output));
  ASSERT_EQ(processes.size(), 2u) << processes.dump();
  EXPECT_EQ(processes[0].dump(), Json({{"command", kMain}, {"pid", "4321"}}).dump());
  EXPECT_EQ(processes[1]["pid"], "9");  // a text, not a number
  EXPECT_EQ(processes[1]["command"],
            "/APPLICATIONS/ADOBE AFTER EFFECTS 2024/ADOBE AFTER EFFECTS 2024.APP/CONTENTS/MACOS/AFTER "
            "EFFECTS -debug");
}

TEST(AppStatus, DescribesRunningClosedAndUninspectable) {
  const Json running =
      status_value(process_list(platform::bundle_processes_in(std::string("7 ") + kMain)), "14.5");
  EXPECT_EQ(running["aeProcessRunning"], true);
  // A process alone proves no connection, so the state stays "checking" rather than connected.
  EXPECT_EQ(running["aeConnection"], "checking");
  EXPECT_EQ(running["label"], "Checking AE");
  EXPECT_EQ(running["detail"],
            "After Effects is running. Corvi still needs to verify the CEP/MCP bridge and active context.");
  EXPECT_EQ(running["osVersion"], "14.5");
  EXPECT_EQ(running["aeProcesses"].size(), 1u);

  const Json closed = status_value(Json::array(), std::nullopt);
  // arch and frontend are borrowed from the running status: they must not depend on whether After
  // Effects runs, and their values are not fixed here. An unknown system version appears as null.
  EXPECT_EQ(closed.dump(), Json({{"aeConnection", "disconnected"},
                                 {"aeProcessRunning", false},
                                 {"aeProcesses", Json::array()},
                                 {"app", "Corvi"},
                                 {"appVersion", "0.10.0"},
                                 {"arch", running["arch"]},
                                 {"detail", "After Effects main process is not running."},
                                 {"frontend", running["frontend"]},
                                 {"label", "AE Closed"},
                                 {"osVersion", nullptr},
                                 {"platform", "linux"}})
                               .dump());

  const Json fallback = fallback_status();
  // Here the key is left out altogether, unlike the closed status, which holds a null. The label
  // also stays at checking, because a failed inspection does not show that After Effects is
  // closed.
  EXPECT_FALSE(fallback.contains("osVersion"));
  EXPECT_EQ(fallback["aeConnection"], "checking");
  EXPECT_EQ(fallback["aeProcessRunning"], false);
  EXPECT_EQ(fallback["label"], "Checking AE");
  EXPECT_EQ(fallback["detail"], "Corvi could not inspect running processes.");
  EXPECT_EQ(fallback["aeProcesses"], Json::array());
}

TEST(AppStatus, MacOSListerFailuresReadAsAfterEffectsClosed) {
  test_support::TempDir dir;
  // The first script answers only when called with -afil and After Effects, so it checks the
  // arguments too. Exit code 1 is how pgrep reports no match, and the last path names no file;
  // both must give an empty list rather than an error.
  const struct {
    const char* name;
    std::string pgrep;
    std::size_t found;
  } cases[] = {
      {"found",
       test_support::stand_in_tool(
           dir, "found",
           std::string("[ \"$1\" = -afil ] && [ \"$2\" = 'After Effects' ] && echo '42 ") + kMain + "'"),
       1},
      {"nothing matches", test_support::stand_in_tool(dir, "none", "exit 1"), 0},
      {"missing", (dir / "no-such-pgrep").string(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::listed_bundle_processes({.pgrep = c.pgrep}).size(), c.found);
  }
}

TEST(AppStatus, AHangingMacOSListerIsCutOffAtTheDeadline) {
  test_support::TempDir dir;
  const auto started = std::chrono::steady_clock::now();
  const auto processes = platform::listed_bundle_processes(
      {.pgrep = test_support::stand_in_tool(dir, "hang", "sleep 30"), .deadline = 200ms});
  // The bound lies far above the 200 ms deadline, so a slow machine still passes, and below the
  // script's 30 s, so waiting for the script to finish would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_TRUE(processes.empty());
}

// Listens on `path` as the stand-in runtime's simulated After Effects does.
UniqueFd listen_on(const std::filesystem::path& path) {
  // Zeroed, because the copy below brings no terminator; the path must be shorter than sun_path
  // for one to remain.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // EXPECT rather than ASSERT, since a fatal assertion returns without a value and cannot be used
  // in a function that returns one.
  EXPECT_TRUE(fd);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // Nothing here accepts connections; the backlog is enough for a client to connect.
  EXPECT_EQ(::listen(fd.get(), 4), 0);
  // The caller owns the socket. Closing it ends the listening but leaves the file at the path.
  return fd;
}

// On Linux the listener on the bridge folder's socket stands for After
// Effects: while it listens, its process is After Effects' main process; a
// socket left behind, no socket, a bridge folder unknown or too deep for a
// socket name all read as closed. The macOS process list is never consulted.
TEST(AppStatus, OnLinuxTheStandInListenerIsAfterEffects) {
  test_support::TempDir bridge;
  const auto socket_path = bridge / std::string(platform::kStandInAfterEffectsSocket);
  test_support::TempDir tools;
  // This lister would report process 42 on every call, so consulting it by mistake would turn the
  // closed cases below into running ones.
  const std::string pgrep =
      test_support::stand_in_tool(tools, "found", std::string("echo '42 ") + kMain + "'");
  const auto status = [&](std::filesystem::path folder) {
    return app_status_value({.pgrep = pgrep, .bridge_dir = std::move(folder)});
  };

  EXPECT_EQ(status(bridge.path())["label"], "AE Closed");
  {
    // Lives only to the end of this block, which leaves the socket file behind for the checks that
    // follow.
    const UniqueFd listener = listen_on(socket_path);
    const Json running = status(bridge.path());
    EXPECT_EQ(running["aeProcessRunning"], true);
    EXPECT_EQ(running["label"], "Checking AE");
    ASSERT_EQ(running["aeProcesses"].size(), 1u) << running.dump();
    // The test process holds the listener itself, so its own pid is the one to be found.
    EXPECT_EQ(running["aeProcesses"][0]["pid"], std::to_string(::getpid()));
    // Arguments in this file are separated by zero bytes, so reading up to the first one yields
    // the program name alone.
    std::ifstream own("/proc/self/cmdline");
    std::string program;
    std::getline(own, program, '\0');
    EXPECT_TRUE(running["aeProcesses"][0]["command"].get<std::string>().starts_with(program))
        << running.dump();
  }
  // Without the file, the next check would merely repeat the one for a missing socket.
  ASSERT_TRUE(std::filesystem::exists(socket_path));
  EXPECT_EQ(status(bridge.path())["aeProcessRunning"], false) << "a socket left behind";
  EXPECT_EQ(status("")["aeProcessRunning"], false) << "no bridge folder";
  // A folder name of 200 characters exceeds the 108 bytes Linux allows for a socket path.
  EXPECT_EQ(status(bridge / std::string(200, 'd'))["aeProcessRunning"], false) << "too deep";
}

// The stand-in runtime itself: After Effects runs from the time it says it is
// ready until its input closes and it ends; with the stand-in's "AE Closed"
// it never counts as running.
TEST(AppStatus, TheStandInRuntimeStandsForAfterEffectsWhileItRuns) {
  for (const std::string standin_case : {"", "AE Closed"}) {
    SCOPED_TRACE(standin_case);
    test_support::TempDir home;
    const auto bridge = home / "bridge";
    subprocess::Options options{.argv = {CORVI_NODE, CORVI_STAND_IN_RUNTIME}};
    options.env = {{"CORVI_AE_BRIDGE_DIR", bridge.string()}, {"CORVI_RUNTIME_STAND_IN_CASE", standin_case}};
    // Both pipes are needed: closing the input is what ends the child, and its error stream tells
    // when it is ready.
    options.in = subprocess::Stdio::Pipe;
    options.err = subprocess::Stdio::Pipe;
    auto child = subprocess::spawn(options);
    ASSERT_TRUE(child) << child.error();
    // It says it is ready on its error stream once its simulated After Effects runs.
    std::string said;
    char chunk[256];
    // Text is collected across reads because the word may arrive in pieces. A read of 0 or less
    // means the stream ended or failed before the child was ready, and it stops the test instead
    // of looping forever.
    while (!said.contains("ready")) {
      const ssize_t got = ::read(child->stderr_fd().get(), chunk, sizeof chunk);
      ASSERT_GT(got, 0) << said;
      said.append(chunk, static_cast<std::size_t>(got));
    }
    const Json running = app_status_value({.bridge_dir = bridge});
    if (standin_case.empty()) {
      ASSERT_EQ(running["aeProcesses"].size(), 1u) << running.dump();
      EXPECT_EQ(running["aeProcesses"][0]["pid"], std::to_string(child->pid()));
      // The command is the child's own command line, whose last argument is the runtime's script.
      EXPECT_TRUE(running["aeProcesses"][0]["command"].get<std::string>().ends_with("main.js"))
          << running.dump();
    } else {
      EXPECT_EQ(running["aeProcessRunning"], false) << running.dump();
    }
    // Must come before the wait: the child runs until its input closes, so waiting first would
    // block.
    child->stdin_fd().reset();
    const auto ended = child->wait();
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_EQ(*ended, subprocess::ExitStatus::exited(0));
    // Asked only after the child has been waited for, so its listener is certain to be gone.
    EXPECT_EQ(app_status_value({.bridge_dir = bridge})["aeProcessRunning"], false);
  }
}

}  // namespace
}  // namespace app_status
