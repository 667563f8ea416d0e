// The sidecar's launch, supervision and stop: spawn with a fresh process
// epoch, the supervisor's poll and back-off, the one handling of a child's
// end, and shutdown.

#include <sys/eventfd.h>

#include <csignal>

#include <iterator>

#include <fmt/format.h>

#include "common/clock.h"
#include "common/fd_io.h"
#include "common/json_policy.h"
#include "common/log.h"
#include "common/owned_thread.h"
#include "common/run_registry.h"
#include "common/subprocess.h"
#include "common/thread_pool.h"
#include "common/wait_guard.h"
#include "harness/harness_sidecar.h"
#include "harness/harness_sidecar_internal.h"

namespace fs = std::filesystem;

namespace harness_sidecar {
namespace {

std::string optional_number(const std::optional<int>& value) {
  return value ? fmt::format("Some({})", *value) : "None";
}

// Kills the child's group through its handle, waits for it and writes the one
// stop line. The caller holds the child handle's lock.
void stop_and_log(subprocess::Child& child, SharedLog& log, std::string_view reason) {
  const pid_t pid = child.pid();
  std::optional<subprocess::ExitStatus> ended;
  if (const auto polled = child.try_wait(); polled && *polled) ended = **polled;
  if (!child.kill()) [[maybe_unused]]
    const Status alone = child.signal(SIGKILL);
  const auto waited = child.wait();
  if (!ended && waited) ended = *waited;
  if (!ended) {
    log.record(fmt::format("pid={} {}: wait failed: {}", pid, reason, waited.error()));
    return;
  }
  const std::optional<int> signal = ended->signal != 0 ? std::optional(ended->signal) : std::nullopt;
  log.record(fmt::format("pid={} {}: exit_code={} signal={} status={}", pid, reason,
                         optional_number(ended->code), optional_number(signal), ended->to_string()));
}

}  // namespace

void SharedLog::record(std::string_view message) {
  const std::lock_guard lock(mutex);
  log.record(message);
}

Json HarnessStatus::to_json() const {
  // A typed record keeps its declared order.
  Json out = Json::object();
  out["phase"] = supervised_child::phase_text(phase);
  out["restarts"] = restarts;
  out["last_error"] = json_policy::text_or_null(last_error);
  return out;
}

Duration backoff_delay(std::uint32_t count, const HarnessConfig& config) {
  return restart_backoff(count, config.restart_base_delay, config.restart_max_delay);
}

Result<LaunchSpec> launch(const RuntimeLaunch& runtime, const fs::path& script) {
  std::error_code error;
  const fs::path node = fs::canonical(runtime.program, error);
  if (error) return fail("Bundled Node must be an absolute existing path");
  if (!fs::is_regular_file(script, error))
    return fail("Missing CorviSidecar/dist/main.js; run prepare:sidecar-resources before building Corvi");
  LaunchSpec spec;
  spec.program = node.string();
  spec.args = {script.string()};
  spec.env = {{"CORVI_HARNESS_MANAGED", "1"},
              {"CORVI_HARNESS_NODE", node.string()},
              {"CORVI_HARNESS_RUNTIME", runtime.entry_script}};
  if (script.has_parent_path()) spec.cwd = script.parent_path().parent_path();
  spec.label = "corvi-harness";
  return spec;
}

HarnessManager::Process::~Process() {
  if (!alive->exchange(false)) return;
  const std::lock_guard lock(child->process_mutex());
  stop_and_log(child->process(), *log, "shutdown");
}

std::shared_ptr<HarnessManager> HarnessManager::create(HarnessConfig config) {
  return std::shared_ptr<HarnessManager>(new HarnessManager(std::move(config)));
}

HarnessManager::HarnessManager(HarnessConfig config)
    : config_(std::move(config)),
      host_(config_.host),
      log_(std::make_shared<SharedLog>()),
      stop_writers_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      supervisor_(std::make_shared<supervised_child::Supervisor>(
          supervised_child::RestartPolicy{.base_delay = config_.restart_base_delay,
                                          .max_delay = config_.restart_max_delay,
                                          .stable_run = config_.stable_run})) {
  // A write to a child that has gone must fail as a write, not end the application.
  subprocess::ignore_sigpipe();
}

HarnessManager::~HarnessManager() {
  // Its thread then ends with the step it is in; the thread is joined below.
  supervisor_->stop();
}

HarnessStatus HarnessManager::status() const {
  const std::lock_guard lock(status_mutex_);
  return status_;
}

std::optional<pid_t> HarnessManager::pid() const {
  const std::lock_guard lock(process_mutex_);
  if (!process_) return std::nullopt;
  return process_->child->pid();
}

bool HarnessManager::child_alive() const {
  return process_ && process_->alive->load();
}

void HarnessManager::set_executor(HostExecutor executor) {
  const std::lock_guard lock(executor_mutex_);
  executor_ = std::move(executor);
}

void HarnessManager::arm_start_latency(const std::string& session_id, Instant started,
                                       std::optional<std::uint64_t> sent_at_ms) {
  const std::lock_guard lock(start_latency_mutex_);
  start_latency_.insert_or_assign(session_id, std::pair(started, sent_at_ms));
}

void HarnessManager::drop_start_latency(const std::string& session_id) {
  const std::lock_guard lock(start_latency_mutex_);
  start_latency_.erase(session_id);
}

void HarnessManager::take_trace_rows() {
  std::vector<harness_trace::PendingRow> rows = host_.take_trace_rows();
  if (rows.empty()) return;
  const std::lock_guard lock(trace_outbox_mutex_);
  std::ranges::move(rows, std::back_inserter(trace_outbox_));
}

void HarnessManager::write_trace_rows() {
  {
    // Empty: the rows of every earlier pass are written or in a writer's hands.
    const std::lock_guard lock(trace_outbox_mutex_);
    if (trace_outbox_.empty()) return;
  }
  if (wait_guard::waiting_forbidden()) {
    blocking_pool().post([weak = weak_from_this()] {
      if (const auto self = weak.lock()) self->write_trace_rows();
    });
    return;
  }
  // Rows reach the outbox in the host's order and leave it in that order.
  const std::lock_guard writing(trace_write_mutex_);
  std::vector<harness_trace::PendingRow> rows;
  {
    const std::lock_guard lock(trace_outbox_mutex_);
    rows.swap(trace_outbox_);
  }
  harness_trace::append(rows);
}

void HarnessManager::cancel_runs(const std::vector<std::string>& run_ids) {
  for (const std::string& run_id : run_ids)
    run_registry::RUN_REGISTRY().cancel(run_id);
}

Status HarnessManager::start(const LaunchSpec& launch, EventEmitter emitter, std::optional<fs::path> log_path,
                             std::optional<std::string> session_token) {
  std::unique_lock lock(process_mutex_);
  const StartUnderWay under_way{*this};  // let go before `lock`
  {
    const std::lock_guard log_lock(log_->mutex);
    log_->log.set_path(std::move(log_path));
    log_->log.remember_token(session_token);
  }
  if (shutting_down_) return fail("Harness sidecar is stopped");

  if (!started_.exchange(true)) {
    emitter = [gate = emit_gate_, emit = std::move(emitter)](const Json& record) {
      const std::lock_guard gate_lock(gate->mutex);
      if (gate->open) emit(record);
    };
    Status spawned = spawn_process(launch, emitter);
    const std::optional<Instant> first =
        process_ ? std::optional(process_->child->started_at()) : std::nullopt;
    CORVI_TRY(thread,
              OwnedThread::start("corvi-harness",
                                 [supervisor = supervisor_, first,
                                  steps = supervisor_steps(weak_from_this(), std::move(emitter), launch)] {
                                   supervisor->run(steps, first);
                                 }));
    supervisor_thread_ = std::move(thread);
    return spawned;
  }

  const std::uint64_t baseline = status().restarts;
  const Instant deadline = deadline_after(config_.restart_wait);
  if (!child_alive()) supervisor_->restart_now();
  while (true) {
    if (shutting_down_) return fail("Harness sidecar is stopped");
    if (child_alive()) return {};
    const HarnessStatus now = status();
    if (now.restarts > baseline || std::chrono::steady_clock::now() >= deadline)
      return fail(now.last_error.value_or("Harness sidecar did not restart within 5 s"));
    wakeup_.wait_until(lock, deadline);
  }
}

Status HarnessManager::spawn_process(const LaunchSpec& launch, const EventEmitter& emitter) {
  {
    const std::lock_guard lock(status_mutex_);
    status_.phase = HarnessPhase::Starting;
  }
  log_->record("starting " + json_policy::canonical(Json{
                                 {"args", launch.args},
                                 {"cwd", launch.cwd ? Json(launch.cwd->string()) : Json()},
                                 {"program", launch.program},
                             }));

  auto spawned = supervised_child::Child::spawn(launch, /*own_group=*/true);
  if (!spawned) {
    log_->record("spawn failed: " + spawned.error().cause);
    const std::lock_guard lock(status_mutex_);
    status_.last_error = "Cannot start Corvi sidecar";
    return failf("Cannot start Corvi sidecar: {}", spawned.error().cause);
  }

  // Dropping the child below kills it.
  std::shared_ptr<supervised_child::Child> child = std::move(*spawned);
  const pid_t pid = child->pid();
  log_->record(fmt::format("started pid={}", pid));

  auto alive = std::make_shared<std::atomic<bool>>(true);
  const std::uint64_t epoch = with_host([](harness_host::HarnessHost& host) { return host.advance_epoch(); });

  // The slot is empty: this is the first start, or the back-off emptied it.
  auto process = std::make_unique<Process>(child, alive, log_, config_.stall_limit, config_.ping);
  // The readers hold the shared log, the child and a weak reference to the
  // manager; a failure to start one drops the process, which stops the child.
  // stderr's first: it never takes `process`, so a drop here (under it) waits for no lock.
  CORVI_TRY_STATUS(process->readers.start("corvi-hs-err", child->take_stderr(),
                                          [log = log_, pid](fd_io::LineReader& reader) {
                                            harness_log::drain_stderr(reader, log->mutex, log->log, pid);
                                          }));
  CORVI_TRY_STATUS(process->readers.start(
      "corvi-hs-out", child->take_stdout(),
      [context = ReaderContext{log_, alive, weak_from_this(), epoch, emitter, config_.max_line_bytes,
                               config_.coalescing, process->spoken, process->ping},
       child](fd_io::LineReader& reader) {
        if (!drain_stdout(reader, context)) return;
        const auto self = context.manager.lock();
        if (!self) return;
        const std::lock_guard lock(self->process_mutex_);
        self->exited(*child, *context.alive, context.emitter);
      }));
  logging::linef("Corvi harness: started pid={}", pid);

  process_ = std::move(process);
  const std::lock_guard lock(status_mutex_);
  status_.phase = HarnessPhase::Running;
  status_.last_error.reset();
  return {};
}

supervised_child::Supervisor::Steps HarnessManager::supervisor_steps(std::weak_ptr<HarnessManager> weak,
                                                                     EventEmitter emitter,
                                                                     LaunchSpec launch) {
  return {
      .start = [weak, emitter, launch]() -> std::optional<Instant> {
        const auto self = weak.lock();
        if (!self) return std::nullopt;
        const std::lock_guard lock(self->process_mutex_);
        if (self->shutting_down_) return std::nullopt;
        {
          const std::lock_guard status_lock(self->status_mutex_);
          ++self->status_.restarts;
        }
        // A failure is already in the status and the log.
        [[maybe_unused]] const Status spawned = self->spawn_process(launch, emitter);
        self->wakeup_.notify_all();
        if (!self->process_) return std::nullopt;
        return self->process_->child->started_at();
      },
      .wait_ended =
          [weak, emitter] {
            while (true) {
              const auto self = weak.lock();
              if (!self) return false;
              if (self->poll_child(emitter)) return true;
            }
          },
      .backing_off =
          [weak](Duration delay) {
            const auto self = weak.lock();
            if (!self) return;
            std::unique_ptr<Process> ended;  // dropped once the lock is let go
            const std::lock_guard lock(self->process_mutex_);
            ended = std::move(self->process_);
            self->log_->record(fmt::format(
                "restart in {} ms", std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()));
            {
              const std::lock_guard status_lock(self->status_mutex_);
              self->status_.phase = HarnessPhase::Backoff;
            }
            self->wakeup_.notify_all();
          },
  };
}

bool HarnessManager::poll_child(const EventEmitter& emitter) {
  std::unique_lock lock(process_mutex_);
  if (!child_alive()) return true;
  bool ended = false;
  {
    const std::lock_guard child_lock(process_->child->process_mutex());
    const auto polled = process_->child->process().try_wait();
    ended = !polled || polled->has_value();
  }
  if (ended) {
    exited(*process_->child, *process_->alive, emitter);
    return true;
  }
  // No writer runs under `process`, which this holds.
  if (!process_->hung && process_->spoken->load()) {
    const auto now = std::chrono::steady_clock::now();
    const auto ms = [](Duration limit) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    };
    const auto progress = process_->child->input_progress();
    std::optional<std::string> hang;
    if (process_->stall.stalled(progress, now)) {
      hang = fmt::format("sidecar left its input unread for {} ms", ms(config_.stall_limit));
    } else if (process_->ping->overdue(now)) {
      hang = fmt::format("sidecar left a ping unanswered for {} ms", ms(config_.ping.answer_limit));
    } else if (const auto number =
                   progress ? process_->ping->due(progress->read + progress->waiting, now) : std::nullopt) {
      // A line this short goes into the pipe whole or not at all.
      const std::string ping = fmt::format(R"({{"pingId":{},"type":"host.ping"}})", *number) + '\n';
      if (process_->child->write_line(ping, now + config_.poll_interval, stop_writers_.get(), nullptr))
        process_->ping->sent(*number, now);
    }
    if (hang) {
      process_->hung = true;
      log_->record(*hang + ": stopping it");
      logging::line("Corvi harness: the sidecar stopped responding; restarting it");
      const std::lock_guard child_lock(process_->child->process_mutex());
      [[maybe_unused]] const Status killed = process_->child->process().kill();
      return false;
    }
  }
  wakeup_.wait_for(lock, config_.poll_interval);
  return !child_alive();
}

void HarnessManager::exited(supervised_child::Child& child, std::atomic<bool>& alive,
                            const EventEmitter& emitter) {
  if (!alive.exchange(false)) return;
  // Stopped by the supervisor for leaving its input unread.
  const bool hung = process_ && process_->child.get() == &child && process_->hung;
  {
    const std::lock_guard lock(child.process_mutex());
    stop_and_log(child.process(), *log_, "sidecar exited");
  }
  {
    const std::lock_guard lock(status_mutex_);
    status_.last_error = hung ? "SDK sidecar stopped responding and was restarted" : "SDK sidecar exited";
  }
  wakeup_.notify_all();
  with_host([this](harness_host::HarnessHost& host) { cancel_runs(host.cancel_all()); });

  const std::lock_guard lock(active_turns_mutex_);
  const auto taken = std::exchange(active_turns_, {});
  for (const auto& turn : taken) {
    run_registry::RUN_REGISTRY().cancel(turn.second);
    const std::optional<Json> record = with_host(
        [&](harness_host::HarnessHost& host) { return host.failure_event(turn.first, turn.second, hung); });
    if (record) emitter(*record);
  }
}

HarnessManager::StartUnderWay::StartUnderWay(HarnessManager& manager) : manager(manager) {
  ++manager.starts_under_way_;
}

HarnessManager::StartUnderWay::~StartUnderWay() {
  --manager.starts_under_way_;
  manager.wakeup_.notify_all();
}

void HarnessManager::shutdown() {
  shutting_down_ = true;
  supervisor_->stop();
  // A writer blocked on a full pipe gives up now, so the slot is free at once.
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto woken = ::write(stop_writers_.get(), &one, sizeof one);

  with_host([this](harness_host::HarnessHost& host) { cancel_runs(host.cancel_all()); });
  {
    const std::lock_guard lock(active_turns_mutex_);
    for (const auto& [session_id, run_id] : std::exchange(active_turns_, {}))
      run_registry::RUN_REGISTRY().cancel(run_id);
  }
  // Joined as this returns, once the loop is woken below: its step ends with no
  // child left to wait for. Not left to the manager's end, which the
  // application's state may not reach before the process exits.
  OwnedThread supervisor;
  // Stopped and its readers joined once the lock is let go: they may take it.
  std::unique_ptr<Process> process;
  {
    std::unique_lock lock(process_mutex_);
    // A start waiting for a restart sees `shutting_down_` and returns; one
    // spawning holds the lock until it is done. Waited for, so no start runs
    // on into what the exit tears down.
    wakeup_.notify_all();
    wakeup_.wait(lock, [this] { return starts_under_way_ == 0; });
    process = std::move(process_);
    // No start after this one touches the thread: each sees `shutting_down_`.
    supervisor = std::move(supervisor_thread_);
  }
  process.reset();
  {
    // Waits for an emit in progress; a reader of an earlier child let go
    // with its manager emits nothing after.
    const std::lock_guard lock(emit_gate_->mutex);
    emit_gate_->open = false;
  }
  {
    const std::lock_guard lock(status_mutex_);
    status_.phase = HarnessPhase::Stopped;
  }
  wakeup_.notify_all();
}

}  // namespace harness_sidecar
