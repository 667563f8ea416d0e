#pragma once
// Starting the fake runtime (tests/fakes/fake-runtime) and reading what it
// received, for the tests of the runtime connection and its supervisor.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/json_policy.h"
#include "runtime/mcp_client.h"
#include "support/eventually.h"

namespace fake_runtime {

inline bool installed() {
  return std::filesystem::exists(std::filesystem::path(CORVI_FAKE_RUNTIME_DIR) /
                                 "node_modules/@modelcontextprotocol/sdk/package.json");
}

// Under CI (CI set) a missing install fails the test, so a run that tested
// nothing cannot pass; locally the test skips with the way to fix it.
inline bool under_ci() {
  const char* ci = std::getenv("CI");  // NOLINT(concurrency-mt-unsafe): read-only
  return ci != nullptr && *ci != '\0';
}

#define SKIP_UNLESS_INSTALLED(is_installed, what, dir)                                        \
  if (!(is_installed)) {                                                                      \
    if (fake_runtime::under_ci())                                                             \
      GTEST_FAIL() << what " is not installed under CI (no node_modules in " dir ")";         \
    GTEST_SKIP() << what " is not installed (no node_modules in " dir "); run scripts/setup"; \
  }

#define SKIP_WITHOUT_FAKE_RUNTIME() \
  SKIP_UNLESS_INSTALLED(fake_runtime::installed(), "the fake runtime", CORVI_FAKE_RUNTIME_DIR)

// The fake runtime with a script (see server.mjs).
inline mcp_client::LaunchSpec launch(const Json& script = Json::object()) {
  return {.program = CORVI_NODE,
          .args = {CORVI_FAKE_RUNTIME_DIR "/server.mjs"},
          .cwd = std::nullopt,
          .env = {{"FAKE_RUNTIME", script.dump()}},
          .label = "fake runtime"};
}

// Lines the connection writes to the application's standard error, kept. The
// sink shares the lines, so a reader thread that outlives the test still has them.
class LogLines {
 public:
  std::function<void(std::string_view)> sink() {
    return [state = state_](std::string_view line) {
      std::lock_guard lock(state->mutex);
      state->lines.emplace_back(line);
    };
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(state_->mutex);
    return state_->lines;
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

using test_support::eventually;

// Every line the fake received so far, as it came.
inline std::vector<std::string> journal(mcp_client::McpConnection& connection) {
  auto answer = connection.request("test/journal", Json::object(), std::chrono::seconds(30));
  if (!answer) {
    ADD_FAILURE() << "the fake runtime gave no journal: " << answer.error().message();
    return {};
  }
  return answer->at("lines").get<std::vector<std::string>>();
}

// The received lines that parse as messages of `method`.
inline std::vector<Json> received(mcp_client::McpConnection& connection, std::string_view method) {
  std::vector<Json> messages;
  for (const std::string& line : journal(connection)) {
    auto message = json_policy::parse(line);
    if (message && message->is_object() && message->value("method", "") == method)
      messages.push_back(*message);
  }
  return messages;
}

}  // namespace fake_runtime
