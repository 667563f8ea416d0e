// The shipped stand-in sidecar through corvi-cmd, as the interface drives it:
// a host-mode session starts, a turn streams its answer, its runtime tool is
// answered on the host, its interface tool by harness_tool_result (or, left
// unanswered, given up after a moment), and the turn completes.

#include <gtest/gtest.h>

#include "common/fd_io.h"
#include "common/json_policy.h"
#include "common/subprocess.h"
#include "support/temp_dir.h"

namespace {

class CorviCmd {
 public:
  // `context_wait`: how long the sidecar waits for the turn's context.
  explicit CorviCmd(const test_support::TempDir& home, std::string_view context_wait = "600000") {
    subprocess::Options options;
    options.argv = {CORVI_CMD, "--stdin"};
    options.env = {{"HOME", home.path().string()},
                   {"XDG_STATE_HOME", (home / "state").string()},
                   {"XDG_DATA_HOME", (home / "data").string()},
                   {"CORVI_NODE_PATH", CORVI_NODE},
                   {"CORVI_STAND_IN_CONTEXT_WAIT_MS", std::string(context_wait)}};
    options.in = options.out = options.err = subprocess::Stdio::Pipe;
    auto spawned = subprocess::spawn(options);
    EXPECT_TRUE(spawned.has_value());
    child_.emplace(std::move(*spawned));
    out_.emplace(child_->stdout_fd().get());
    err_.emplace(child_->stderr_fd().get());
  }

  // One command's answer line: {"result"} or {"error"}.
  Json call(std::string_view command, const Json& args) {
    EXPECT_TRUE(
        fd_io::write_all(child_->stdin_fd().get(), Json{{"command", command}, {"args", args}}.dump() + "\n"));
    std::string line;
    EXPECT_TRUE(out_->read_line(line, 1 << 20).value_or(false));
    return Json::parse(line);
  }

  // The payload of the next "corvi-harness-event" whose type is `type`.
  Json event(std::string_view type) {
    std::string line;
    while (err_->read_line(line, 1 << 20).value_or(false)) {
      const Json parsed = Json::parse(line, nullptr, false);
      if (parsed.is_object() && parsed.value("event", "") == "corvi-harness-event" &&
          parsed["payload"].value("type", "") == type)
        return parsed["payload"];
    }
    return nullptr;
  }

  subprocess::ExitStatus finish() {
    child_->stdin_fd().reset();
    return child_->wait().value_or(subprocess::ExitStatus::killed(0));
  }

 private:
  std::optional<subprocess::Child> child_;
  std::optional<fd_io::LineReader> out_, err_;
};

// Starts a host-mode session and sends it a turn.
void start_turn(CorviCmd& app) {
  EXPECT_EQ(app.call("harness_warmup", Json::object()), (Json{{"result", nullptr}}));
  EXPECT_EQ(app.call("harness_status", Json::object())["result"]["phase"], "running");
  const Json config = {
      {"sessionId", "s1"}, {"toolExecution", "host"}, {"model", "m1"}, {"sessionToken", "t0k3n"}};
  ASSERT_EQ(app.call("harness_start_session", {{"config", config}}), (Json{{"result", nullptr}}));
  const Json ready = app.event("session.ready");
  ASSERT_TRUE(ready.is_object());
  EXPECT_EQ(ready["payload"]["sdkSessionId"], "stand-in-s1");
  ASSERT_EQ(app.call("harness_send_turn",
                     {{"sessionId", "s1"}, {"runId", "r1"}, {"prompt", "What is open?"}, {"model", "m1"}}),
            (Json{{"result", nullptr}}));
}

TEST(StandInSidecar, CompletesATurnThroughTheCommands) {
  test_support::TempDir home;
  CorviCmd app(home);
  start_turn(app);
  // The turn names the SDK session where the host and the interface read it,
  // so the next turn resumes it.
  const Json updated = app.event("session.updated");
  ASSERT_TRUE(updated.is_object());
  EXPECT_EQ(updated["runId"], "r1");
  EXPECT_EQ(updated["payload"]["sdkSessionId"], "stand-in-s1");
  EXPECT_TRUE(app.event("assistant.delta").is_object());
  // The runtime tool ran on the host; the interface saw its activity only.
  EXPECT_TRUE(app.event("activity").is_object());
  const Json invoke = app.event("tool.invoke");
  ASSERT_TRUE(invoke.is_object());
  EXPECT_EQ(invoke["payload"]["toolName"], "corvi_hook_context");
  ASSERT_EQ(app.call("harness_tool_result", {{"sessionId", "s1"},
                                             {"requestId", invoke["payload"]["requestId"]},
                                             {"generation", invoke["generation"]},
                                             {"output", {{"ok", true}, {"context", "notes"}}}}),
            (Json{{"result", nullptr}}));
  const Json completed = app.event("turn.completed");
  ASSERT_TRUE(completed.is_object());
  EXPECT_EQ(completed["runId"], "r1");
  EXPECT_NE(completed["payload"]["summary"].get<std::string>().find("I have the turn context too."),
            std::string::npos);

  EXPECT_EQ(app.call("harness_close_session", {{"sessionId", "s1"}}), (Json{{"result", nullptr}}));
  EXPECT_EQ(app.finish(), subprocess::ExitStatus::exited(0));
}

// The interface answers the turn's context in time or not at all: unanswered,
// the turn goes on without it.
TEST(StandInSidecar, AnUnansweredTurnContextIsGoneWithout) {
  test_support::TempDir home;
  CorviCmd app(home, "50");
  start_turn(app);
  EXPECT_TRUE(app.event("tool.invoke").is_object());
  const Json completed = app.event("turn.completed");
  ASSERT_TRUE(completed.is_object());
  const std::string summary = completed["payload"]["summary"].get<std::string>();
  EXPECT_NE(summary.find("The open project is"), std::string::npos) << summary;
  EXPECT_EQ(summary.find("I have the turn context too."), std::string::npos) << summary;
  EXPECT_EQ(app.call("harness_close_session", {{"sessionId", "s1"}}), (Json{{"result", nullptr}}));
  EXPECT_EQ(app.finish(), subprocess::ExitStatus::exited(0));
}

}  // namespace
