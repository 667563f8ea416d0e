// The harness and plugin commands' failures, by cause and in both languages,
// as the interface meets them: through corvi-cmd on a fresh home folder.

#include <gtest/gtest.h>

#include <filesystem>

#include "support/corvi_cmd_script.h"

namespace fs = std::filesystem;

namespace {

using test_support::corvi_cmd_call;

TEST(NativeErrors, NameTheirCauseInBothLanguages) {
  const test_support::TempHome home;
  // A git that fails as a refused clone does, so nothing leaves the machine.
  const fs::path bin = home.path() / "bin";
  // The folder has to exist before the script can be written into it.
  fs::create_directories(bin);
  test_support::write_file(bin / "git", "#!/bin/sh\nexit 128\n");
  // The script needs its execute bit, because a search through PATH passes over files that cannot
  // be run.
  fs::permissions(bin / "git", fs::perms::owner_all);
  const std::string missing = (home.path() / "missing-plugin").string();

  // Each request is built once and sent twice, first under English and then under Chinese, so it
  // has to fail the same way both times. Only the application's own wording is translated: the
  // system's "No such file or directory" and the words "exit code 128" stay as they are in both
  // languages.
  const struct {
    const char* cause;
    Json request;
    std::string english;
    std::string chinese;
  } cases[] = {
      {"a turn for a session never started",
       corvi_cmd_call("harness_send_turn",
                      {{"sessionId", "s1"}, {"runId", "r1"}, {"prompt", "hi"}, {"model", "m"}}),
       R"(Unknown harness session "s1": no session with this ID was started; start the session first)",
       "未知的 harness 会话“s1”：没有以这个 ID 启动过会话，请先启动会话"},
      {"a session start without its ID",
       corvi_cmd_call("harness_start_session", {{"config", Json::object()}}),
       R"(Invalid harness session ID: the session configuration has no "sessionId")",
       "harness 会话 ID 无效：会话配置缺少“sessionId”"},
      {"a plugin folder that is not there", corvi_cmd_call("plugin_install", {{"source", missing}}),
       "Plugin folder \"" + missing + "\" cannot be read: No such file or directory",
       "无法读取插件文件夹“" + missing + "”：No such file or directory"},
      {"a git step that fails",
       corvi_cmd_call("plugin_install", {{"source", "https://example.invalid/p.git"}}),
       "Plugin git operation failed: git clone ended with exit code 128",
       "插件的 git 操作失败：git clone 以 exit code 128 结束"},
  };

  // The requests run in order, and a locale set by one applies to those after it. The list is
  // therefore: set English, all cases, set Chinese, all cases again.
  std::vector<Json> requests = {corvi_cmd_call("set_ui_locale", {{"locale", "en"}})};
  for (const auto& c : cases)
    requests.push_back(c.request);
  requests.push_back(corvi_cmd_call("set_ui_locale", {{"locale", "zh-CN"}}));
  for (const auto& c : cases)
    requests.push_back(c.request);

  const char* path = std::getenv("PATH");
  const auto output = test_support::run_corvi_cmd(
      CORVI_CMD, home, requests,
      {.env = {{"CORVI_NODE_PATH", "/nonexistent/node"},
               {"PATH", bin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")}}});
  const std::size_t n = std::size(cases);
  // With n = 4 cases, answers 0 and 5 belong to the two locale requests, the English errors are at
  // 1 to 4 and the Chinese ones at 2 + 4 + i, which is 6 to 9.
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_EQ(output.answers[1 + i], Json({{"error", cases[i].english}})) << cases[i].cause;
    EXPECT_EQ(output.answers[2 + n + i], Json({{"error", cases[i].chinese}})) << cases[i].cause;
  }
}

}  // namespace
