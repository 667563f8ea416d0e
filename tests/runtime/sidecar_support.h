#pragma once
// Managers of the fake runtime for the supervisor and tool call tests.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/fake_runtime.h"
#include "runtime/runtime_sidecar.h"

namespace sidecar_support {

using namespace std::chrono_literals;
using runtime_sidecar::Launcher;
using runtime_sidecar::SidecarConfig;
using runtime_sidecar::SidecarManager;
using runtime_sidecar::SidecarPhase;

// Generous limits for everything a test does not look at.
inline SidecarConfig test_config() {
  return {.handshake_timeout = 60s,
          .restart_base_delay = 1min,
          .restart_max_delay = 8min,
          .stable_run = 1h,
          .ready_timeout = 60s,
          .deadline_grace = 0s,
          .cancel_grace = 60s,
          .expiry_grace = 60s,
          .shutdown_grace = 30s,
          .page_timeout = 60s,
          .stall_limit = 1h,
          .ping = {.interval = 1h}};
}

inline Launcher fake_launcher(Json script = Json::object(), mcp_client::ConnectionConfig config = {}) {
  return [script = std::move(script), config = std::move(config)] {
    return mcp_client::McpConnection::spawn(fake_runtime::launch(script), config);
  };
}

// Stops a started manager when the test ends, and waits for its supervisor.
class Stopped {
 public:
  explicit Stopped(std::shared_ptr<SidecarManager> manager) : manager_(std::move(manager)) {}
  ~Stopped() {
    if (manager_->snapshot().phase == SidecarPhase::Idle) return;
    manager_->shutdown_blocking();
    EXPECT_TRUE(
        fake_runtime::eventually([&] { return manager_->snapshot().phase == SidecarPhase::Stopped; }));
  }
  Stopped(const Stopped&) = delete;
  Stopped& operator=(const Stopped&) = delete;

 private:
  std::shared_ptr<SidecarManager> manager_;
};

// A launcher that waits inside each call until the test answers it.
class Gate {
 public:
  Launcher launcher() {
    return [this]() -> Result<std::shared_ptr<mcp_client::McpConnection>> {
      std::unique_lock lock(mutex_);
      ++entered_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return answer_.has_value(); });
      return *std::exchange(answer_, std::nullopt);
    };
  }
  // Waits until `calls` launches have begun.
  bool wait_entered(int calls) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] { return entered_ >= calls; });
  }
  void answer(Result<std::shared_ptr<mcp_client::McpConnection>> result) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(result);
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;
  std::optional<Result<std::shared_ptr<mcp_client::McpConnection>>> answer_;
};

}  // namespace sidecar_support
