#pragma once
// Runs the built corvi-core-tools-cli on one request with a controlled
// environment, and checks the process contract every run must keep.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_policy.h"
#include "common/subprocess.h"
#include "support/temp_dir.h"

namespace cli_test {

namespace fs = std::filesystem;

struct CliOutput {
  std::string out;
  std::string err;
  subprocess::ExitStatus status;
};

// A fresh temporary folder with a home folder inside it; every run gets only
// the environment listed here, and the sanitizers' settings of this run.
class CliTest : public ::testing::Test {
 protected:
  CliTest() {
    fs::create_directories(home());
    env = {{"HOME", home().string()}, {"PATH", "/usr/bin:/bin"}};
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) env.emplace_back(name, value);
    }
  }

  fs::path home() const { return temp / "home"; }

  // The raw run: whatever the program writes, and how it ended.
  CliOutput run_raw(std::string_view input, const fs::path& cwd = {}) {
    subprocess::ignore_sigpipe();
    subprocess::Options options;
    options.argv = {CORE_TOOLS_CLI_PROGRAM};
    options.env = env;
    options.clear_env = true;
    if (!cwd.empty()) options.cwd = cwd;
    subprocess::RunLimits limits;
    // Only ends a hung run: a busy machine takes many times an idle one's.
    limits.timeout = std::chrono::seconds(120);
    limits.max_output_bytes = std::size_t{256} << 20;
    auto output = subprocess::run(options, limits, input);
    if (!output) {
      ADD_FAILURE() << output.error();
      return {};
    }
    EXPECT_FALSE(output->timed_out);
    return {std::move(output->out), std::move(output->err), output->status};
  }

  // The result of a request that must be answered cleanly: exit status 0, an
  // empty stderr and exactly one line of JSON.
  Json run(const Json& request, const fs::path& cwd = {}) {
    const CliOutput result = run_raw(request.dump(), cwd);
    EXPECT_EQ(result.status, subprocess::ExitStatus::exited(0));
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(result.out.ends_with('\n') && result.out.find('\n') == result.out.size() - 1) << result.out;
    Result<Json> parsed = json_policy::parse(result.out);
    if (!parsed) {
      ADD_FAILURE() << parsed.error() << ": " << result.out.substr(0, 500);
      return Json::object();
    }
    return std::move(*parsed);
  }

  // A request for `tool` whose folders hold nothing unless a test puts it there.
  Json request(std::string_view tool, Json args) const {
    return Json{{"tool", tool},
                {"args", std::move(args)},
                {"appDataDir", (temp / "app").string()},
                {"resourceDir", (temp / "res").string()}};
  }

  test_support::TempDir temp{"corvi-cli"};
  std::vector<std::pair<std::string, std::string>> env;
};

// The failure object every recoverable error has.
inline Json failure(std::string_view code, std::string_view message) {
  return Json{{"ok", false},
              {"error", Json{{"code", code}, {"message", message}, {"classification", "recoverable"}}}};
}

// Equality of JSON values whatever the order of object members.
#define EXPECT_JSON_EQ(actual, expected) EXPECT_PRED2(json_policy::same, actual, expected)

inline void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  test_support::write_file(path, text);
}

}  // namespace cli_test
