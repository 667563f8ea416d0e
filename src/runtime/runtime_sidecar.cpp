#include "runtime/runtime_sidecar.h"

#include <tuple>

#include "common/clock.h"
#include "common/run_registry.h"
#include "common/safe_id.h"
#include "common/text.h"
#include "common/thread_pool.h"
#include "runtime/tool_envelopes.h"

namespace runtime_sidecar {
namespace {

using SteadyClock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;

// Never shown: a readiness wait that a run's cancel ended.
constexpr std::string_view kWaitCancelled = "the wait for Corvi Runtime was cancelled";

std::int64_t whole_ms(Duration duration) {
  return std::chrono::duration_cast<Milliseconds>(duration).count();
}

}  // namespace

Duration backoff_delay(std::uint32_t streak, const SidecarConfig& config) {
  return restart_backoff(streak, config.restart_base_delay, config.restart_max_delay);
}

Duration default_tool_timeout(std::string_view tool_name) {
  if (tool_name == "execute_raw_jsx") return std::chrono::seconds(60);
  if (tool_name == "analyze_audio") return std::chrono::seconds(150);
  if (tool_name == "render_comp") return std::chrono::seconds(600);
  return std::chrono::seconds(30);
}

std::shared_ptr<SidecarManager> SidecarManager::create(Launcher launcher, SidecarConfig config) {
  auto [status_tx, status_rx] = watch::channel(SidecarSnapshot{});
  return std::shared_ptr<SidecarManager>(
      new SidecarManager(std::move(launcher), std::move(config), std::move(status_tx), std::move(status_rx)));
}

SidecarManager::SidecarManager(Launcher launcher, SidecarConfig config,
                               watch::Sender<SidecarSnapshot> status_tx,
                               watch::Receiver<SidecarSnapshot> status_rx)
    : launcher_(std::move(launcher)),
      config_(std::move(config)),
      status_tx_(std::move(status_tx)),
      status_rx_(std::move(status_rx)),
      supervisor_({.base_delay = config_.restart_base_delay,
                   .max_delay = config_.restart_max_delay,
                   .stable_run = config_.stable_run}) {}

void SidecarManager::start_in_background() {
  if (started_.exchange(true)) return;
  task_pool().post([self = shared_from_this()] {
    self->supervise();
    self->supervised_.cancel();
  });
}

template <class Change>
void SidecarManager::update(Change change) {
  std::lock_guard lock(update_mutex_);
  SidecarSnapshot snapshot = status_rx_.get();
  change(snapshot);
  status_tx_.send(std::move(snapshot));
}

void SidecarManager::supervise() {
  supervisor_.run({.start = [this] { return start_child(); },
                   .wait_ended = [this] { return wait_child_ended(); },
                   .backing_off =
                       [this](Duration delay) {
                         update([&](SidecarSnapshot& s) {
                           s.phase = SidecarPhase::Backoff;
                           s.retry_in_ms = static_cast<std::uint64_t>(whole_ms(delay));
                         });
                       }});
  update([](SidecarSnapshot& s) {
    s.phase = SidecarPhase::Stopped;
    s.pid.reset();
    s.retry_in_ms.reset();
  });
}

std::optional<Instant> SidecarManager::start_child() {
  update([](SidecarSnapshot& s) {
    s.phase = SidecarPhase::Starting;
    s.retry_in_ms.reset();
  });
  auto started = start_once();
  // A start that the shutdown ended is no failure.
  if (!started && supervisor_.stopping()) return std::nullopt;
  if (!started) {
    update([&](SidecarSnapshot& s) {
      s.pid.reset();
      s.last_error = started.error();
      ++s.failures;
      ++s.start_failures;
    });
    return std::nullopt;
  }
  const std::shared_ptr<McpConnection>& connection = *started;
  {
    // Filled before "running" is published, so a woken readiness wait finds it.
    std::lock_guard lock(slot_mutex_);
    current_ = connection;
  }
  update([&](SidecarSnapshot& s) {
    s.phase = SidecarPhase::Running;
    s.pid = connection->pid();
    s.server_version = connection->server_version();
    s.protocol_version = connection->protocol_version();
    s.last_error.reset();
    ++s.starts;
  });
  return connection->started_at();
}

bool SidecarManager::wait_child_ended() {
  std::shared_ptr<McpConnection> connection;
  {
    std::lock_guard lock(slot_mutex_);
    connection = current_;
  }
  if (!connection) return true;
  // A shutdown that came while this child started found an empty slot.
  if (supervisor_.stopping()) connection->shutdown();
  supervised_child::StallWatch stall(config_.stall_limit);
  const auto ping = std::make_shared<supervised_child::PingWatch>(config_.ping);
  std::optional<std::int64_t> last_ping;  // its answer slot, dropped when the next goes out
  while (!connection->wait_closed_until(deadline_after(config_.liveness_interval))) {
    const Instant now = SteadyClock::now();
    const auto progress = connection->input_progress();
    if (stall.stalled(progress, now)) {
      connection->abandon(
          fmt::format("Corvi Runtime stopped responding: it left its input unread for {} ms, so it "
                      "was stopped and is started again.",
                      whole_ms(config_.stall_limit)));
    } else if (ping->overdue(now)) {
      connection->abandon(
          fmt::format("Corvi Runtime stopped responding: it left a ping unanswered for {} ms, so it "
                      "was stopped and is started again.",
                      whole_ms(config_.ping.answer_limit)));
    } else if (const auto number =
                   progress ? ping->due(progress->read + progress->waiting, now) : std::nullopt) {
      if (last_ping) connection->forget(*last_ping);
      last_ping = connection->next_request_id();
      const auto sent = connection->start_request_now(
          *last_ping, "ping", Json::object(), [ping, number = *number](const mcp_client::RpcResult& answer) {
            if (answer || answer.error().kind == mcp_client::RpcError::Kind::Server) ping->answered(number);
          });
      if (sent && *sent) ping->sent(*number, now);
    }
  }
  {
    std::lock_guard lock(slot_mutex_);
    if (current_ == connection) current_.reset();
  }
  if (supervisor_.stopping()) return true;
  std::string reason = connection->close_reason().value_or("Corvi Runtime stopped.");
  if (const auto lines = connection->recent_stderr(); !lines.empty())
    reason += fmt::format(" Last runtime log: {}", lines.back());
  update([&](SidecarSnapshot& s) {
    s.pid.reset();
    s.last_error = std::move(reason);
    ++s.failures;
  });
  return true;
}

Result<std::shared_ptr<McpConnection>> SidecarManager::start_once() {
  CORVI_TRY(connection, launcher_());
  {
    // Seen by a shutdown from here on; one that came earlier is seen below.
    std::lock_guard lock(slot_mutex_);
    starting_ = connection;
  }
  if (supervisor_.stopping()) connection->shutdown();
  const auto handshake = connection->initialize(config_.client_version, handshake_limit_);
  {
    std::lock_guard lock(slot_mutex_);
    starting_.reset();
  }
  if (!handshake) {
    const auto lines = connection->recent_stderr();
    // Still running at the limit: the next start gets longer to load.
    if (!connection->is_closed() && !supervisor_.stopping())
      handshake_limit_ =
          std::min(handshake_limit_ * 2, std::max(config_.handshake_timeout_max, handshake_limit_));
    // A start the exit cut short has taken nothing on: its child is killed
    // here, and has ended before the loop ends, so that it never outlives the
    // exit (a runtime still loading would go on into what the exit removes).
    if (supervisor_.stopping())
      connection->shutdown_blocking(Duration::zero());
    else
      connection->shutdown();
    std::string error =
        fmt::format("Corvi Runtime failed its MCP handshake: {}", handshake.error().message());
    if (!lines.empty()) error += fmt::format(" Last runtime log: {}", lines.back());
    return fail(std::move(error));
  }
  handshake_limit_ = config_.handshake_timeout;
  return connection;
}

std::shared_ptr<McpConnection> SidecarManager::live_connection() const {
  std::lock_guard lock(slot_mutex_);
  return current_ && !current_->is_closed() ? current_ : nullptr;
}

std::optional<ToolList> SidecarManager::cached_tools() const {
  const auto connection = live_connection();
  if (!connection) return std::nullopt;
  return connection->cached_tools();
}

SidecarSnapshot SidecarManager::snapshot() const {
  return status_rx_.get();
}

Result<std::shared_ptr<McpConnection>> SidecarManager::connection(Duration timeout) {
  return wait_ready(timeout, nullptr);
}

Result<std::shared_ptr<McpConnection>> SidecarManager::wait_ready(Duration timeout, const CancelToken* cancel,
                                                                  bool status_read) {
  if (supervisor_.stopping()) return fail("Corvi is shutting down; Corvi Runtime is stopped.");
  if (auto live = live_connection()) return live;
  // Read before the start it may cause, so that start's failure counts as new.
  const std::uint64_t failures_before = status_rx_.get().start_failures;
  start_in_background();
  const Instant deadline = deadline_after(timeout);
  while (true) {
    if (auto live = live_connection()) return live;
    const std::uint64_t seen = status_rx_.version();
    const SidecarSnapshot snapshot = status_rx_.get();
    if (snapshot.phase == SidecarPhase::Stopped) return fail("Corvi Runtime is stopped.");
    if (snapshot.phase == SidecarPhase::Backoff) {
      if (snapshot.start_failures > failures_before || status_read)
        return fail(snapshot.last_error.value_or("Corvi Runtime failed to start."));
      // Nothing failed since this wait began: no reason to sit out the delay,
      // but one cut per failure, so that waits in a row do not restart a
      // failing runtime each time.
      if (cut_after_failures_.exchange(snapshot.failures) != snapshot.failures) supervisor_.restart_now();
    }
    switch (status_rx_.wait_changed(seen, deadline, cancel)) {
      case WaitStatus::Ready:
        continue;
      case WaitStatus::Closed:
        return fail("Corvi Runtime supervisor stopped.");
      case WaitStatus::Cancelled:
        return fail(std::string(kWaitCancelled));
      case WaitStatus::TimedOut:
        return failf("Corvi Runtime did not become ready within {} s.{}",
                     std::chrono::duration_cast<std::chrono::seconds>(timeout).count(),
                     snapshot.last_error ? fmt::format(" Last error: {}", *snapshot.last_error) : "");
    }
  }
}

void SidecarManager::shutdown_blocking() {
  supervisor_.stop();
  std::shared_ptr<McpConnection> starting;
  std::shared_ptr<McpConnection> connection;
  {
    std::lock_guard lock(slot_mutex_);
    starting = starting_;
    connection = current_;
  }
  // A child still in its handshake is stopped at once: its handshake fails,
  // and the loop ends it (start_once).
  if (starting) starting->shutdown();
  if (connection) connection->shutdown_blocking(config_.shutdown_grace);
  // The loop ends with the step it is in (a launch, a handshake cut short,
  // the wait for a stopped child). Waiting for it keeps a start that was under
  // way from spawning into, or reading, what the exit tears down; the bound
  // only guards against a launcher that never returns.
  if (started_) std::ignore = supervised_.wait_for(config_.handshake_timeout + config_.shutdown_grace);
}

Result<ToolList> SidecarManager::list_tools() {
  CORVI_TRY(connection, wait_ready(config_.ready_timeout, nullptr));
  auto tools = connection->list_tools(config_.page_timeout);
  if (!tools) return fail(tools.error().message());
  return std::move(*tools);
}

namespace {

constexpr std::string_view kUnknownHint =
    "Read the current After Effects state before retrying; the change may or may not have been applied.";

// One sent call until it ends: by its answer or the runtime's end, or after
// its deadline or its run's cancel, by the grace given to a late answer. The
// first of them calls `done`; the rest find the call ended. The deadlines and
// the cancel hold the call weakly and run on the blocking pool, so neither
// the timer thread nor a canceller ever writes to the runtime or ends a call.
class PendingCall : public std::enable_shared_from_this<PendingCall> {
 public:
  PendingCall(std::string name, Instant started, Duration deadline, const SidecarConfig& config,
              std::shared_ptr<call_deadlines::CallDeadlines> deadlines, run_registry::RunTaskGuard guard,
              CallDone done)
      : deadlines_(std::move(deadlines)),
        name_(std::move(name)),
        started_(started),
        deadline_(deadline),
        cancel_grace_(config.cancel_grace),
        expiry_grace_(config.expiry_grace),
        guard_(std::move(guard)),
        done_(std::move(done)) {}
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;
  // Never reached before the end in practice (a connection answers every
  // request it holds when it closes); the caller is answered all the same.
  ~PendingCall() {
    if (!finished_) {
      finish(tool_envelopes::runtime_unavailable_envelope(name_, "Corvi Runtime stopped before answering.",
                                                          "unknown", started_));
    }
    if (expiry_) deadlines_->withdraw(*expiry_);
    if (grace_) deadlines_->withdraw(*grace_);
  }

  // Writes the request, then watches its deadline and its run's cancel. With
  // `now` the request is written only if it goes out without waiting; when it
  // would wait the call ends unanswered, its `done` dropped, and gives false.
  bool send(std::shared_ptr<McpConnection> runtime, Json params, bool now) {
    runtime_ = std::move(runtime);
    id_ = runtime_->next_request_id();
    // The call's time limit counts from before the write.
    const Instant until = deadline_after(deadline_);
    auto on_answer = [self = shared_from_this()](mcp_client::RpcResult result) {
      self->answered(std::move(result));
    };
    std::expected<bool, mcp_client::RpcError> sent = true;
    if (now) {
      sent = runtime_->start_request_now(id_, "tools/call", std::move(params), std::move(on_answer));
    } else if (auto whole =
                   runtime_->start_request(id_, "tools/call", std::move(params), until, std::move(on_answer));
               !whole) {
      sent = std::unexpected(std::move(whole.error()));
    }
    if (!sent) {
      finish(tool_envelopes::runtime_unavailable_envelope(name_, sent.error().message(), "not_started",
                                                          started_));
      return true;
    }
    // Let go unanswered, unless a close answered it meanwhile.
    if (!*sent) return finished_.exchange(true);
    expiry_ = deadlines_->add(until, step([](PendingCall& call) { call.overdue(false); }));
    cancelled_watch_.emplace(guard_.token().on_cancel(
        [post = step([](PendingCall& call) { call.overdue(true); })] { blocking_pool().post(post); }));
    return true;
  }

 private:
  // `action` on the call while it lives.
  std::function<void()> step(void (*action)(PendingCall&)) {
    return [weak = weak_from_this(), action] {
      if (const auto call = weak.lock()) action(*call);
    };
  }

  void answered(mcp_client::RpcResult result) {
    if (result) return finish(tool_envelopes::envelope_from_tool_result(name_, *result, started_));
    const mcp_client::RpcError& error = result.error();
    if (error.kind == mcp_client::RpcError::Kind::Server)
      return finish(tool_envelopes::rpc_error_envelope(name_, error.code, error.text, error.data, started_));
    finish(tool_envelopes::runtime_unavailable_envelope(name_, error.message(), "unknown", started_));
  }

  // The deadline passed or the run was cancelled, whichever came first: tell
  // the runtime, then give a reply already on its way a short grace.
  void overdue(bool cancelled) {
    if (finished_ || overdue_seen_.exchange(true)) return;
    cancelled_ = cancelled;
    [[maybe_unused]] const auto notified = runtime_->notify(
        "notifications/cancelled",
        {{"reason", cancelled ? "cancelled by user" : "desktop deadline exceeded"}, {"requestId", id_}});
    grace_ = deadlines_->add(deadline_after(cancelled ? cancel_grace_ : expiry_grace_),
                             step([](PendingCall& call) { call.give_up(); }));
  }

  void give_up() {
    runtime_->forget(id_);
    if (cancelled_) {
      return finish(tool_envelopes::desktop_error_envelope(
          name_, "CANCELLED", "The tool call was cancelled before Corvi Runtime confirmed its outcome.",
          kUnknownHint, "unknown_outcome", "unknown", started_));
    }
    const std::int64_t deadline_ms = whole_ms(deadline_);
    finish(tool_envelopes::desktop_error_envelope(
        name_, "AE_OUTCOME_UNKNOWN", fmt::format("Corvi Runtime did not answer within {} ms.", deadline_ms),
        kUnknownHint, "unknown_outcome", "unknown", started_,
        Json{{"deadlineMs", deadline_ms}, {"source", "corvi-desktop"}}));
  }

  void finish(Json envelope) {
    if (finished_.exchange(true)) return;
    CallDone done = std::move(done_);
    done(std::move(envelope));
  }

  const std::shared_ptr<call_deadlines::CallDeadlines> deadlines_;
  const std::string name_;
  const Instant started_;
  const Duration deadline_;
  const Duration cancel_grace_;
  const Duration expiry_grace_;
  run_registry::RunTaskGuard guard_;  // the run's cancel reaches the call through it
  CallDone done_;                     // taken by the one finish that runs

  std::shared_ptr<McpConnection> runtime_;
  std::int64_t id_ = 0;
  std::atomic<bool> finished_{false};
  std::atomic<bool> overdue_seen_{false};
  std::atomic<bool> cancelled_{false};  // what made it overdue; read once the grace is over

  std::optional<call_deadlines::Key> expiry_;  // the deadline
  std::optional<call_deadlines::Key> grace_;   // the end of the grace after the deadline or cancel
  std::optional<CancelToken::Subscription> cancelled_watch_;
};

}  // namespace

template <class Connect>
bool SidecarManager::begin_call(const ToolCallRequest& request, CallDone done, Connect connect, bool now) {
  const Instant started = SteadyClock::now();
  std::string name(text::trim(request.tool_name));
  if (name.empty()) {
    done(tool_envelopes::desktop_error_envelope("", "INVALID_TOOL_ARGUMENTS", "The tool name is empty.",
                                                "Call a tool from the tools/list registry.", "fatal",
                                                "not_started", started));
    return true;
  }
  auto guard = run_registry::RUN_REGISTRY().register_tool(
      request.run_id, run_registry::RunTaskKind::RuntimeCall, request.tool_use_id);
  const CancelToken& token = guard.token();
  const auto not_started = [&] {
    return tool_envelopes::desktop_error_envelope(
        name, "CANCELLED_NOT_STARTED", "The run was cancelled; this tool call was not sent to After Effects.",
        "Nothing changed. Start a new request if the user wants to continue.", "recoverable", "not_started",
        started);
  };
  if (token.is_cancelled()) {
    done(not_started());
    return true;
  }

  const Duration timeout = request.timeout.value_or(default_tool_timeout(name));
  const Duration deadline = timeout + config_.deadline_grace;
  std::optional<Result<std::shared_ptr<McpConnection>>> connection =
      connect(std::min(deadline, config_.ready_timeout), token);
  if (!connection) return false;
  if (!*connection) {
    done(token.is_cancelled() ? not_started()
                              : tool_envelopes::runtime_unavailable_envelope(name, connection->error(),
                                                                             "not_started", started));
    return true;
  }

  // Keys in byte order.
  Json meta = Json::object();
  const auto trimmed = [](const std::optional<std::string>& value) {
    return value ? text::trim(*value) : std::string_view();
  };
  if (const auto key = trimmed(request.idempotency_key); !key.empty()) meta["corvi/idempotencyKey"] = key;
  if (request.read_roots) meta["corvi/readRoots"] = *request.read_roots;
  if (const auto run_id = trimmed(request.run_id); !run_id.empty()) meta["corvi/runId"] = run_id;
  if (request.timeout) meta["corvi/timeoutMs"] = whole_ms(*request.timeout);
  if (request.tool_use_id && safe_id::valid(*request.tool_use_id))
    meta["corvi/toolUseId"] = *request.tool_use_id;
  Json params = Json::object();
  if (!meta.empty()) params["_meta"] = std::move(meta);
  params["arguments"] = request.arguments.is_null() ? Json::object() : request.arguments;
  params["name"] = name;

  const auto call = std::make_shared<PendingCall>(std::move(name), started, deadline, config_, deadlines_,
                                                  std::move(guard), std::move(done));
  return call->send(std::move(**connection), std::move(params), now);
}

Json SidecarManager::call_tool(const ToolCallRequest& request) {
  auto [sender, receiver] = oneshot::channel<Json>();
  begin_call(
      request, [sender = std::move(sender)](Json envelope) mutable { sender.send(std::move(envelope)); },
      [&](Duration bound, const CancelToken& token) {
        return std::optional(wait_ready(bound, &token, request.status_read));
      },
      /*now=*/false);
  // A call always ends with an envelope; the sender is never dropped unsent.
  return *receiver.recv();
}

bool SidecarManager::start_call(const ToolCallRequest& request, CallDone done) {
  return begin_call(
      request, std::move(done),
      [&](Duration, const CancelToken&) -> std::optional<Result<std::shared_ptr<McpConnection>>> {
        if (auto live = live_connection()) return live;
        return std::nullopt;
      },
      /*now=*/true);
}

}  // namespace runtime_sidecar
