/*
 * Checks the per-user folders and system facts that the platform functions answer on Linux. The
 * folder tests steer those functions through environment variables, which belong to the whole
 * process, so each such test changes them through a ScopedEnv that puts them back when the test
 * ends. The functions are called again after a variable changes and must answer from its new
 * value, so a result kept from the first call would fail.
 */
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Sets environment variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    // The old value is copied before the change, because the pointer from getenv may not survive a
    // later setenv. An empty optional records that the variable was not set, which differs from an
    // empty value.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // Undone last to first, because one variable can be set twice. XDG_STATE_HOME is saved first
    // with its real value and then with "relative/ignored"; restoring forwards would leave the
    // latter behind.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(Platform, PerUserFoldersFollowXdgWithHomeFallbacks) {
  ScopedEnv env;
  env.set("HOME", "/home/u");
  env.set("XDG_DATA_HOME", nullptr);
  // The XDG rules accept absolute paths only, so this value counts as unset and the fallback under
  // the home is used.
  env.set("XDG_STATE_HOME", "relative/ignored");
  EXPECT_EQ(platform::home_dir(), "/home/u");
  EXPECT_EQ(platform::app_data_dir("app.corvi.desktop"), "/home/u/.local/share/app.corvi.desktop");
  EXPECT_EQ(platform::logs_dir(), "/home/u/.local/state/Corvi/logs");
  EXPECT_EQ(platform::default_bridge_dir(), "/home/u/.local/share/Corvi/Vexaron_Bridge");
  EXPECT_EQ(platform::cep_extensions_dir(), "/home/u/.local/share/Adobe/CEP/extensions");

  env.set("XDG_DATA_HOME", "/data");
  env.set("XDG_STATE_HOME", "/state");
  EXPECT_EQ(platform::app_data_dir("x.y"), "/data/x.y");
  EXPECT_EQ(platform::logs_dir(), "/state/Corvi/logs");
}

TEST(Platform, HomeFallsBackToThePasswordDatabase) {
  ScopedEnv env;
  env.set("HOME", nullptr);
  const auto home = platform::home_dir();
  ASSERT_TRUE(home) << home.error();
  EXPECT_TRUE(home->is_absolute());
}

TEST(Platform, ReportsOsFacts) {
  const auto version = platform::os_version();
  ASSERT_TRUE(version) << version.error();
  EXPECT_FALSE(version->empty());
  // The value may be quoted where the system stores it, and the quotes must not reach the caller.
  EXPECT_NE(version->front(), '"');
  EXPECT_EQ(platform::os_name(), "linux");
  EXPECT_TRUE(platform::arch_name() == "x64" || platform::arch_name() == "arm64");
}

}  // namespace
