#pragma once
// A session of corvi-cmd driven from a script of requests, one JSON line each,
// on a fresh home folder: the commands run through the application's setup,
// permission check and dispatcher as the interface calls them.
//
//   auto [answers, err] = test_support::run_corvi_cmd(CORVI_CMD, home, {request...});
// (not const: reading a member an answer lacks then gives null, where a const
// read would abort the whole test binary)

#include <chrono>
#include <cstddef>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/json_policy.h"
#include "common/subprocess.h"
#include "support/temp_home.h"

namespace test_support {

struct CorviCmdOutput {
  std::vector<Json> answers;  // one per request line, null where none came
  std::string err;
};

struct CorviCmdOptions {
  // Added to the home folder's variables.
  std::vector<std::pair<std::string, std::string>> env;
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
  std::size_t max_output_bytes = std::size_t{32} << 20;
};

inline Json corvi_cmd_call(const char* command, Json args = Json::object()) {
  return {{"command", command}, {"args", std::move(args)}};
}

// Expects a clean exit and one answer line per request.
inline CorviCmdOutput run_corvi_cmd(const char* program, const TempHome& home,
                                    const std::vector<Json>& requests, const CorviCmdOptions& options = {}) {
  std::string script;
  for (const Json& request : requests)
    script += json_policy::canonical(request) + "\n";
  write_file(home.path() / "script", script);
  subprocess::Options spawn;
  spawn.argv = {"sh", "-c", "exec \"$0\" --stdin < \"$1\"", program, (home.path() / "script").string()};
  spawn.env = home.env();
  spawn.env.insert(spawn.env.end(), options.env.begin(), options.env.end());
  const auto output =
      subprocess::run(spawn, {.timeout = options.timeout, .max_output_bytes = options.max_output_bytes});
  EXPECT_TRUE(output && output->status == subprocess::ExitStatus::exited(0)) << (output ? output->err : "");
  CorviCmdOutput result{.answers = {}, .err = output ? output->err : ""};
  std::istringstream lines(output ? output->out : "");
  for (std::string line; std::getline(lines, line);)
    result.answers.push_back(json_policy::parse(line).value_or(Json()));
  EXPECT_EQ(result.answers.size(), requests.size()) << result.err;
  result.answers.resize(requests.size());
  return result;
}

// A runtime folder (for CORVI_AE_MCP_SERVER_DIR) whose entry script runs
// `prelude`, then the fake runtime of `fake_runtime_dir`.
inline std::filesystem::path write_fake_runtime_root(const std::filesystem::path& root,
                                                     const std::string& fake_runtime_dir,
                                                     const std::string& prelude = "") {
  std::filesystem::create_directories(root / "src/runtime");
  write_file(root / "src/runtime/main.js",
             prelude + "await import('" + fake_runtime_dir + "/server.mjs');\n");
  return root;
}

}  // namespace test_support
