#include "shell/app_status.h"

#include <gtest/gtest.h>

#include "shell/stand_in.h"

namespace app_status {
namespace {

using namespace std::chrono_literals;

constexpr const char* kMain =
    "/Applications/Adobe After Effects 2025/Adobe After Effects 2025.app/Contents/MacOS/After Effects";

TEST(AppStatus, KeepsOnlyTheMainAfterEffectsProcess) {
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
  const Json processes = ae_processes(output);
  ASSERT_EQ(processes.size(), 2u) << processes.dump();
  EXPECT_EQ(processes[0].dump(), Json({{"command", kMain}, {"pid", "4321"}}).dump());
  EXPECT_EQ(processes[1]["pid"], "9");  // a text, not a number
  EXPECT_EQ(processes[1]["command"],
            "/APPLICATIONS/ADOBE AFTER EFFECTS 2024/ADOBE AFTER EFFECTS 2024.APP/CONTENTS/MACOS/AFTER "
            "EFFECTS -debug");
}

TEST(AppStatus, DescribesRunningClosedAndUninspectable) {
  const Json running = status_value(ae_processes(std::string("7 ") + kMain), "14.5");
  EXPECT_EQ(running["aeProcessRunning"], true);
  EXPECT_EQ(running["aeConnection"], "checking");
  EXPECT_EQ(running["label"], "Checking AE");
  EXPECT_EQ(running["detail"],
            "After Effects is running. Corvi still needs to verify the CEP/MCP bridge and active context.");
  EXPECT_EQ(running["osVersion"], "14.5");
  EXPECT_EQ(running["aeProcesses"].size(), 1u);

  const Json closed = status_value(Json::array(), std::nullopt);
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
  EXPECT_FALSE(fallback.contains("osVersion"));
  EXPECT_EQ(fallback["aeConnection"], "checking");
  EXPECT_EQ(fallback["aeProcessRunning"], false);
  EXPECT_EQ(fallback["label"], "Checking AE");
  EXPECT_EQ(fallback["detail"], "Corvi could not inspect running processes.");
  EXPECT_EQ(fallback["aeProcesses"], Json::array());
}

TEST(AppStatus, ListerFailuresReadAsAfterEffectsClosed) {
  test_support::TempDir dir;
  const struct {
    const char* name;
    std::string pgrep;
    bool running;
  } cases[] = {
      {"found",
       test_support::stand_in_tool(
           dir, "found",
           std::string("[ \"$1\" = -afil ] && [ \"$2\" = 'After Effects' ] && echo '42 ") + kMain + "'"),
       true},
      {"nothing matches", test_support::stand_in_tool(dir, "none", "exit 1"), false},
      {"missing", (dir / "no-such-pgrep").string(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json status = app_status_value({.pgrep = c.pgrep});
    EXPECT_EQ(status["aeProcessRunning"], c.running);
    EXPECT_TRUE(status.contains("osVersion"));
  }
}

TEST(AppStatus, AHangingListerIsCutOffAtTheDeadline) {
  test_support::TempDir dir;
  const auto started = std::chrono::steady_clock::now();
  const Json status = app_status_value(
      {.pgrep = test_support::stand_in_tool(dir, "hang", "sleep 30"), .tool_deadline = 200ms});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_EQ(status["aeProcessRunning"], false);
  EXPECT_EQ(status["label"], "AE Closed");
}

}  // namespace
}  // namespace app_status
