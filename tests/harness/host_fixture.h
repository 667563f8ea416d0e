#pragma once
// A session host on a hand-driven wall clock, with the calls the sidecar
// channel makes around it: the outbound send path and inbound events of the
// current sidecar process.

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"
#include "harness/harness_host.h"

namespace harness_test {

class HostFixture : public ::testing::Test {
 protected:
  using RequestStatus = harness_host::RequestStatus;

  // Writes the trace rows the host recorded, as its owner does after each call.
  void write_trace() { harness_trace::append(host.take_trace_rows()); }

  // Sends a command through the host; the write succeeds when `written`.
  // Gives the decision (false: not written, and that is success) or the refusal.
  Result<bool> send(Json command, bool written = true) {
    return host.send(std::move(command), [&](const Json& out) {
      sent = out;
      return written;
    });
  }

  // Starts (or restarts) a session; its config is `config` plus the session id.
  void start(const std::string& session_id, std::string tool_execution = "host",
             Json config = Json::object()) {
    config["sessionId"] = session_id;
    config["toolExecution"] = std::move(tool_execution);
    ASSERT_TRUE(send({{"type", "session.start"}, {"config", std::move(config)}}).value_or(false));
  }

  // An event of the current sidecar process, stamped with the session's
  // generation unless it carries one of its own.
  std::optional<Json> inbound(Json event) {
    if (!event.contains("generation")) {
      const harness_host::Session* s = host.session(event.value("sessionId", ""));
      event["generation"] = s != nullptr ? s->generation : 0;
    }
    return host.event(std::move(event), host.epoch());
  }

  // A "tool.invoke" of `tool` for request `id`, with further payload members.
  std::optional<Json> invoke(const std::string& session_id, const std::string& id,
                             Json payload = Json::object(), std::optional<std::string> run_id = "run-1") {
    payload["requestId"] = id;
    if (!payload.contains("toolName")) payload["toolName"] = "render";
    Json event = {{"type", "tool.invoke"}, {"sessionId", session_id}, {"payload", std::move(payload)}};
    if (run_id) event["runId"] = *run_id;
    return inbound(std::move(event));
  }

  const harness_host::Request& request(const std::string& session_id, const std::string& id) {
    const harness_host::Request* found = host.session(session_id)->request(id);
    EXPECT_NE(found, nullptr) << id;
    return *found;
  }

  std::uint64_t generation(const std::string& session_id) { return host.session(session_id)->generation; }

  std::uint64_t clock = 1'700'000'000'000;
  harness_host::HarnessHost host{harness_host::HarnessHost::Config{.clock = [this] { return clock; }}};
  Json sent;  // the last command written
};

}  // namespace harness_test
