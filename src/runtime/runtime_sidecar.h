#pragma once
// Supervision of the Corvi Runtime child, and tool calls under a desktop
// deadline and run cancellation, answered by tool-result envelopes: a runtime
// tool call never fails, every outcome is data.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/build_config.h"
#include "common/cancel_token.h"
#include "common/channels.h"
#include "common/json_policy.h"
#include "common/result.h"
#include "common/supervised_child.h"
#include "runtime/call_deadlines.h"
#include "runtime/mcp_client.h"

namespace runtime_sidecar {

using mcp_client::McpConnection;
using mcp_client::ToolList;
using Duration = std::chrono::steady_clock::duration;
using Instant = std::chrono::steady_clock::time_point;

struct SidecarConfig {
  std::string client_version{build_config::kVersion};  // clientInfo.version of the handshake
  Duration handshake_timeout = std::chrono::seconds(20);
  // A runtime still alive at the handshake's limit is loading slowly: each
  // such start in a row doubles the next one's limit, up to this.
  Duration handshake_timeout_max = std::chrono::minutes(3);
  Duration restart_base_delay = std::chrono::milliseconds(500);  // after the first failure in a row
  Duration restart_max_delay = std::chrono::seconds(30);
  Duration stable_run = std::chrono::seconds(30);            // a run this long restarts the failure streak
  Duration ready_timeout = std::chrono::seconds(20);         // readiness wait of listings, bound of calls
  Duration deadline_grace = std::chrono::seconds(5);         // added to a call's time limit
  Duration cancel_grace = std::chrono::milliseconds(1500);   // late reply after a user cancel
  Duration expiry_grace = std::chrono::seconds(2);           // late reply after the desktop deadline
  Duration shutdown_grace = std::chrono::milliseconds(800);  // the child's time to exit at application exit
  Duration page_timeout = std::chrono::seconds(15);          // one "tools/list" page
  // A running child that leaves its input unread this long hangs (stopped,
  // or busy and never back to its input): it is stopped and started again.
  Duration stall_limit = std::chrono::seconds(10);
  Duration liveness_interval = std::chrono::milliseconds(500);  // how often that is looked at
  // An idle runtime is sent the protocol's "ping" request: see PingWatch.
  supervised_child::PingConfig ping;
};

using SidecarPhase = supervised_child::Phase;
using supervised_child::phase_text;

struct SidecarSnapshot {
  SidecarPhase phase = SidecarPhase::Idle;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> server_version;    // kept after the child ends
  std::optional<std::string> protocol_version;  // kept after the child ends
  std::optional<std::string> last_error;        // cleared when a child reaches running
  std::uint64_t failures = 0;                   // failed starts plus closes of running children
  std::uint64_t start_failures = 0;
  std::uint64_t starts = 0;                  // completed handshakes
  std::optional<std::uint64_t> retry_in_ms;  // the backoff delay, while one is pending

  friend bool operator==(const SidecarSnapshot&, const SidecarSnapshot&) = default;
};

// The backoff delay after `streak` failures in a row: the base doubled per
// failure after the first, capped.
Duration backoff_delay(std::uint32_t streak, const SidecarConfig& config);

// One runtime tool call as the caller makes it.
struct ToolCallRequest {
  std::string tool_name;  // trimmed before use
  Json arguments;         // null is sent as {}
  std::optional<std::vector<std::string>> read_roots;
  std::optional<Duration> timeout;  // else a default by tool name
  std::optional<std::string> idempotency_key;
  std::optional<std::string> run_id;
  std::optional<std::string> tool_use_id;
  // A read of the runtime's state: it never starts a runtime early, so while
  // a failed runtime waits out its back-off it answers at once with the last
  // failure instead of cutting the wait short.
  bool status_read = false;
};

// The time limit of a tool call that names none: by exact, trimmed name.
Duration default_tool_timeout(std::string_view tool_name);

// Ends one started tool call: called exactly once with its envelope, on the
// thread that ends the call (the connection's reader on the answer or the
// runtime's end, a blocking-pool thread after the deadline or a cancel, or the
// starting thread when the call cannot be sent).
using CallDone = std::move_only_function<void(Json envelope)>;

// Starts one runtime child and gives its connection, or the reason it could not.
using Launcher = std::function<Result<std::shared_ptr<McpConnection>>()>;

class SidecarManager : public std::enable_shared_from_this<SidecarManager> {
 public:
  static std::shared_ptr<SidecarManager> create(Launcher launcher, SidecarConfig config = {});

  // Starts the supervision once; later calls do nothing.
  void start_in_background();
  // The live connection, waiting up to `timeout` for one; also starts the
  // supervisor and cuts a pending backoff short.
  Result<std::shared_ptr<McpConnection>> connection(Duration timeout);
  // The connection in the slot unless it has closed.
  std::shared_ptr<McpConnection> live_connection() const;
  // The live connection's tool list, when one is cached and not being listed.
  std::optional<ToolList> cached_tools() const;
  SidecarSnapshot snapshot() const;
  // For application exit: stops the child (closing its input, then killing it
  // after the shutdown grace), ends a start under way, and returns once the
  // supervisor has stopped, so nothing of it runs into the process's teardown.
  void shutdown_blocking();

  // The runtime's whole tool list, asked for once per connection.
  Result<ToolList> list_tools();
  // Calls one runtime tool; always answers with an envelope. Blocks.
  Json call_tool(const ToolCallRequest& request);
  // Starts the same call without waiting and answers it through `done`; false,
  // with `done` dropped uncalled, when the call would first wait: for the
  // runtime, no connection being live, or for its input, another writer busy
  // or its pipe full (call_tool waits, where blocking is allowed).
  bool start_call(const ToolCallRequest& request, CallDone done);

  const SidecarConfig& config() const noexcept { return config_; }

 private:
  SidecarManager(Launcher launcher, SidecarConfig config, watch::Sender<SidecarSnapshot> status_tx,
                 watch::Receiver<SidecarSnapshot> status_rx);

  void supervise();
  // The supervisor's steps: start and hand shake one child, wait for its end.
  std::optional<Instant> start_child();
  bool wait_child_ended();
  Result<std::shared_ptr<McpConnection>> start_once();
  template <class Change>
  void update(Change change);
  // The readiness wait; with `cancel`, a cancel ends it with an error too. A
  // wait that finds a back-off under way cuts it short, once per failure, unless
  // it is a status read.
  Result<std::shared_ptr<McpConnection>> wait_ready(Duration timeout, const CancelToken* cancel,
                                                    bool status_read = false);
  // call_tool and start_call: `connect` gives the connection for the call's
  // readiness bound and run token, or none to drop `done` and give false;
  // with `now` a request that would wait to be written drops it the same way.
  template <class Connect>
  bool begin_call(const ToolCallRequest& request, CallDone done, Connect connect, bool now);

  const Launcher launcher_;
  const SidecarConfig config_;

  mutable std::mutex slot_mutex_;
  std::shared_ptr<McpConnection> current_;
  std::shared_ptr<McpConnection> starting_;  // launched, its handshake under way

  std::mutex update_mutex_;  // one change at a time
  watch::Sender<SidecarSnapshot> status_tx_;
  watch::Receiver<SidecarSnapshot> status_rx_;

  supervised_child::Supervisor supervisor_;
  std::atomic<bool> started_{false};
  // The handshake limit of the next start; only the supervisor's steps use it.
  Duration handshake_limit_ = config_.handshake_timeout;
  // The failure count whose back-off a wait last cut short.
  std::atomic<std::uint64_t> cut_after_failures_{0};
  // The deadlines and grace periods of the calls under way.
  const std::shared_ptr<call_deadlines::CallDeadlines> deadlines_ = call_deadlines::CallDeadlines::create();
  CancelToken supervised_;  // set when the supervision loop has returned
};

}  // namespace runtime_sidecar
