#pragma once
// The whole application on the headless backend with the fake sidecar in
// place of the shipped one: its host requests run through the real host
// executor, the stand-in runtime and, where a test names it, the fake server.

#include <stdlib.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "agent/agent_state.h"
#include "agent/host_executor.h"
#include "common/run_registry.h"
#include "common/subprocess.h"
#include "harness/commands.h"
#include "shell/corvi_desktop_lib.h"
#include "support/eventually.h"
#include "support/headless_app.h"
#include "support/temp_dir.h"

namespace host_fixture {

using namespace std::chrono_literals;

using test_support::eventually;

// A fresh home for the application, with Node.js for its children.
class Home {
 public:
  test_support::TempDir dir{"corvi-host-requests"};
  Home() {
    ::setenv("HOME", dir.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
    ::setenv("CORVI_NODE_PATH", CORVI_NODE, 1);
    subprocess::keep_environment();
  }
};

class HostRequests : public ::testing::Test {
 protected:
  Home home;
  test_support::HeadlessApp app{*corvi_desktop_lib::builder({}), corvi_desktop_lib::context(),
                                corvi_desktop_lib::on_run_event};
  harness_sidecar::HarnessManager& manager = *harness::state(app.handle()).manager;
  agent::AgentState& tools_state = agent::state(app.handle());
  std::filesystem::path journal = home.dir / "journal";

  void SetUp() override {
    auto launch = harness_sidecar::launch({CORVI_NODE, "runtime-entry.js"}, CORVI_FAKE_SIDECAR);
    ASSERT_TRUE(launch.has_value()) << launch.error();
    launch->env.emplace_back("FAKE_SIDECAR", Json{{"journal", journal.string()}}.dump());
    manager.set_executor(harness_execution::executor(app.handle()));
    const framework::AppHandle handle = app.handle();
    ASSERT_TRUE(manager.start(
        *launch, [handle](const Json& record) { (void)handle.emit("corvi-harness-event", record); },
        std::nullopt, std::nullopt));
  }

  // Starts a host-mode session with `config` added; its generation.
  std::uint64_t start_session(const std::string& id, Json config = Json::object()) {
    config["sessionId"] = id;
    config["toolExecution"] = "host";
    EXPECT_TRUE(manager.send(Json{{"type", "session.start"}, {"config", config}}));
    EXPECT_TRUE(harness_event("session.ready", id).is_object());
    return manager.with_host([&](harness_host::HarnessHost& host) { return host.session(id)->generation; });
  }

  // A turn whose sidecar writes `events` (the fake's "!emit").
  void emit(const std::string& session, const std::string& run, const std::vector<Json>& events) {
    ASSERT_TRUE(turn(session, run, "!emit " + Json(events).dump()));
  }
  Status turn(const std::string& session, const std::string& run, const std::string& prompt) {
    return manager.send(Json{
        {"type", "turn.send"}, {"sessionId", session}, {"runId", run}, {"prompt", prompt}, {"model", "m"}});
  }

  // A host request event as the sidecar writes it.
  static Json invoke(Json payload, const std::string& type = "tool.invoke") {
    // The host keeps a control only until its deadline.
    if (type == "host.control") payload["deadlineAt"] = harness_host::now_ms() + 60'000;
    return Json{{"type", type},
                {"sessionId", "$SESSION"},
                {"runId", "$RUN"},
                {"generation", "$GEN"},
                {"payload", std::move(payload)}};
  }

  // The first "corvi-harness-event" of `type` (and session), waiting for it;
  // null and a test failure when none comes.
  Json harness_event(std::string_view type, std::string_view session = {}, std::size_t skip = 0) {
    Json found;
    const bool came = eventually([&] {
      std::size_t seen = 0;
      for (const auto& event : app.events()) {
        if (event.event != "corvi-harness-event" || event.payload.value("type", "") != type) continue;
        if (!session.empty() && event.payload.value("sessionId", "") != session) continue;
        if (seen++ == skip) {
          found = event.payload;
          return true;
        }
      }
      return false;
    });
    if (!came)
      ADD_FAILURE() << "no " << type << " event came; the sidecar received:\n"
                    << test_support::read_file(journal);
    return found;
  }
  std::size_t count_events(std::string_view name, std::string_view type = {}) {
    return static_cast<std::size_t>(std::ranges::count_if(app.events(), [&](const auto& event) {
      return event.event == name && (type.empty() || event.payload.value("type", "") == type);
    }));
  }

  // The lines of `type` the sidecar has received so far.
  std::vector<Json> received_lines(std::string_view type) {
    std::vector<Json> lines;
    std::ifstream in(journal);
    for (std::string text; std::getline(in, text);) {
      // The last line may still be being written.
      const Json entry = Json::parse(text, nullptr, false);
      if (!entry.is_object() || !entry.contains("line")) continue;
      Json line = Json::parse(entry["line"].get<std::string>());
      if (line.value("type", "") == type) lines.push_back(std::move(line));
    }
    return lines;
  }

  // The line the sidecar received of `type` whose `key` is `value`, waiting for it.
  Json received(std::string_view type, std::string_view key, std::string_view value) {
    Json found;
    eventually([&] {
      for (Json& line : received_lines(type)) {
        if (line.value(std::string(key), Json()) == value) {
          found = std::move(line);
          return true;
        }
      }
      return false;
    });
    if (found.is_null())
      ADD_FAILURE() << "no " << type << " line; the sidecar received:\n" << test_support::read_file(journal);
    return found;
  }

  Result<Json> call(const std::string& name, Json args) { return app.invoke("main", name, std::move(args)); }
};

}  // namespace host_fixture
