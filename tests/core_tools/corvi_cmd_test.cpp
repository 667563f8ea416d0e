/*
 * Runs the corvi-cmd program as a child process and compares what it prints and how it exits with
 * exact expected text. One test starts a new process for each command line; the other feeds a
 * single process a script of request lines and reads back its answers and event lines. Both hand
 * the child the environment of one shared temporary home.
 */
#include <gtest/gtest.h>

#include "common/subprocess.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"

namespace {

const test_support::TempHome kHome;

// A run that yields no value is recorded as a failure and replaced by a default Output, so the
// caller's own comparisons still execute.
subprocess::Output corvi_cmd(std::vector<std::string> arguments) {
  subprocess::Options options;
  options.argv = {CORVI_CMD};
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  options.env = kHome.env();
  auto output = subprocess::run(options, {.timeout = std::chrono::seconds(60)});
  EXPECT_TRUE(output.has_value());
  return output ? *output : subprocess::Output{};
}

TEST(CorviCmd, RunsOneCommandAndExitsWithItsOutcome) {
  // Success prints canonical JSON, hence the quotes around en, while a failure prints its bare
  // text. The third case passes no JSON, which becomes {} and so fails on the missing key; the
  // last fails in parsing, before any command is called.
  const struct {
    std::vector<std::string> arguments;
    std::string out;
    int code;
  } cases[] = {
      {{"set_ui_locale", R"({"locale":" EN-gb "})"}, "\"en\"\n", 0},
      {{"renderer_log_error", R"({"line":"plain"})"}, "Invalid renderer error log\n", 1},
      {{"set_ui_locale"}, "invalid argument `locale` of command `set_ui_locale`: missing required key\n", 1},
      {{"updater:check", "{}"}, "Command updater:check not allowed by ACL\n", 1},
      {{"set_ui_locale", "{"}, "invalid arguments: EOF while parsing an object at line 1 column 1\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments[0]);
    const auto output = corvi_cmd(c.arguments);
    EXPECT_EQ(output.out, c.out);
    EXPECT_EQ(output.status, subprocess::ExitStatus::exited(c.code)) << output.err;
  }
}

TEST(CorviCmd, DrivesASessionFromStandardInput) {
  test_support::TempDir dir;
  test_support::write_file(
      dir / "script",
      R"({"command":"set_ui_locale","args":{"locale":"zh"}})"
      "\n\n"
      R"({"command":"event:emit","args":{"event":"corvi-session-changed","payload":{"kind":"clear"}}})"
      "\n"
      "garbage\n"
      R"({"command":"perf_log_turn","args":{"line":"CORVI_PERF_TURN ms=12"}})"
      "\n"
      R"({"command":"perf_log_turn"})"
      "\n");
  subprocess::Options options;
  // The shell receives the program as $0 and the script as $1, so neither path needs escaping, and
  // exec makes the exit status that of corvi-cmd itself.
  options.argv = {"sh", "-c", "exec \"$0\" --stdin < \"$1\"", CORVI_CMD, (dir / "script").string()};
  options.env = kHome.env();
  const auto output = subprocess::run(options, {.timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->status, subprocess::ExitStatus::exited(0)) << output->err;
  // Six input lines give five answers: the blank one is skipped, and the garbage line gets an
  // error without ending the session or changing exit code 0.
  EXPECT_EQ(output->out,
            "{\"result\":\"zh-CN\"}\n"
            "{\"result\":null}\n"
            "{\"error\":\"invalid request line: expected value at line 1 column 1\"}\n"
            "{\"result\":null}\n"
            "{\"error\":\"invalid argument `line` of command `perf_log_turn`: missing required key\"}\n");
  EXPECT_NE(output->err.find("{\"event\":\"corvi-session-changed\",\"payload\":{\"kind\":\"clear\"}}\n"),
            std::string::npos)
      << output->err;
  EXPECT_NE(output->err.find("CORVI_PERF_TURN ms=12\n"), std::string::npos) << output->err;
}

}  // namespace
