#pragma once
// The harness sidecar channel: the one owner of the Node.js child that runs the
// agent loop. It launches and supervises the child (restart with back-off),
// writes the interface's commands to it as JSON lines, reads its events, runs
// each through the session host and routes it to the interface or to the
// host's own tool execution.
//
// Locks, outermost first; a thread holding one takes only those below it:
//   process_mutex_        held for a whole send, so lines never interleave, and
//                         by the supervisor around each pass
//   Child::process_mutex  the child's wait and kill
//   active_turns_mutex_   the session -> run table
//   host_mutex_           the session host, around each of its calls; never
//                         held during a write to the child or a file, so the
//                         event-loop thread, which takes it for the client
//                         commands, never waits on either
//   trace_outbox_mutex_   the trace rows taken from the host, handed on
//   status_mutex_, SharedLog::mutex, executor_mutex_, start_latency_mutex_
//                         leaves: nothing is taken under them
// trace_write_mutex_ orders the trace appends; it is taken with no lock
// above held, or under `process` / `active_turns` only (a child's end). The
// emit gate is taken by the emitter, which is called with no manager lock but
// `process` / `active_turns` held at most.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_policy.h"
#include "common/owned_thread.h"
#include "common/result.h"
#include "common/supervised_child.h"
#include "common/unique_fd.h"
#include "harness/delta_coalescer.h"
#include "harness/harness_host.h"
#include "harness/harness_log.h"

namespace harness_sidecar {

using Duration = std::chrono::steady_clock::duration;
using Instant = std::chrono::steady_clock::time_point;

// One line each way: an outbound line without its line feed, an inbound line with it.
inline constexpr std::size_t kMaxLineBytes = std::size_t{32} << 20;

// How to start the sidecar.
using LaunchSpec = supervised_child::Launch;

// What the sidecar's launch takes from the runtime's: the Node.js executable
// and the runtime's entry script.
struct RuntimeLaunch {
  std::string program;
  std::string entry_script;
};

// The launch of the sidecar script with the runtime's Node.js: the program
// canonicalised, the script's grandparent folder as working folder and the
// three variables that tell the sidecar where it runs.
Result<LaunchSpec> launch(const RuntimeLaunch& runtime, const std::filesystem::path& script);

using HarnessPhase = supervised_child::Phase;

struct HarnessStatus {
  HarnessPhase phase = HarnessPhase::Idle;
  std::uint64_t restarts = 0;  // restart attempts of the supervisor
  std::optional<std::string> last_error;

  // {"phase", "restarts", "last_error"} in that order.
  Json to_json() const;
};

// Time limits; the product's values by default, milliseconds in tests.
struct HarnessConfig {
  Duration poll_interval = std::chrono::milliseconds(500);
  Duration restart_base_delay = std::chrono::milliseconds(500);
  Duration restart_max_delay = std::chrono::seconds(30);
  Duration stable_run = std::chrono::seconds(30);   // a run this long resets the failure count
  Duration restart_wait = std::chrono::seconds(5);  // a later start waiting for the restart
  // A child that does not take a line in this time fails the write; half a
  // line already out stops the child, since the next line would run into it.
  Duration write_timeout = std::chrono::seconds(10);
  // A child that leaves its input unread this long hangs (stopped, or busy
  // and never back to its input): it is stopped and started again, and its
  // turns end failed.
  Duration stall_limit = std::chrono::seconds(10);
  // An idle child is sent {"pingId", "type": "host.ping"} and answers with a
  // line {"payload": {"pingId"}, "type": "host.pong"}: see PingWatch.
  supervised_child::PingConfig ping;
  // Longest line each way: outbound without its line feed, inbound with it.
  std::size_t max_line_bytes = kMaxLineBytes;
  // How consecutive answer pieces of one message are joined on their way to the page.
  delta_coalescer::Config coalescing;
  // Fills the session host's clock and deadlines; tests drive them.
  harness_host::HarnessHost::Config host;
};

// The delay before restart attempt `count` (1 for the first in a row).
Duration backoff_delay(std::uint32_t count, const HarnessConfig& config);

// The window event that carries the sidecar's records to the interface.
inline constexpr std::string_view kHarnessEvent = "corvi-harness-event";

// Broadcasts one record to the interface as kHarnessEvent; never fails.
using EventEmitter = std::function<void(const Json&)>;
class HarnessManager;

// The reply to one host request: copies share it, the first answer is the one
// written, and once the last copy goes unanswered the request is answered as
// failed, so the sidecar always gets exactly one reply. Callable from any
// thread; an answer writes to the child, so it blocks like send().
class HostReply {
 public:
  HostReply(std::shared_ptr<HarnessManager> manager, const Json& record);

  // Writes the reply line for `outcome`; later answers do nothing.
  void operator()(Result<Json> outcome) const;
  // Answers with what `work` gives, or with the failure that escaped it.
  void settle(const std::function<Result<Json>()>& work) const;
  // Answers with the failure being handled; only inside a catch block.
  void escaped() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Starts one host request (the event's interface record, the session's host
// context or null) and answers it through `reply`, at once or later from any
// thread. Called on the thread that reads the sidecar: it must not block, so
// work that waits goes to the blocking pool.
using HostExecutor = std::function<void(const Json& event, const Json& context, HostReply reply)>;

// The redacting log with the lock its users share.
struct SharedLog {
  std::mutex mutex;
  harness_log::HarnessLog log;

  void record(std::string_view message);
};

// Checks a line before it goes out: the session id (of "config" for a start),
// the admitted type and the type's own fields.
Status validate(const Json& line);

// One stdout line of the sidecar as an event: JSON with a safe "sessionId", a
// non-empty "type" and an object "payload"; none for any other line.
std::optional<Json> read_event_line(std::string_view line);

// The short record the interface receives for an event the host handles itself.
Json host_activity(const Json& record);

// The reply line to a host request, from its interface record and outcome.
Json host_reply(const Json& record, Result<Json> outcome);

class HarnessManager : public std::enable_shared_from_this<HarnessManager> {
 public:
  static std::shared_ptr<HarnessManager> create(HarnessConfig config = {});
  ~HarnessManager();
  HarnessManager(const HarnessManager&) = delete;
  HarnessManager& operator=(const HarnessManager&) = delete;

  // Makes sure a child runs: the first call spawns it and starts the
  // supervisor; a later one asks the supervisor for an early restart and
  // waits for it when no child runs. Blocks.
  Status start(const LaunchSpec& launch, EventEmitter emitter, std::optional<std::filesystem::path> log_path,
               std::optional<std::string> session_token);
  // For application exit: ends every session's turn, stops the child and the
  // supervisor, and returns once a start under way has returned and the
  // child's readers and the supervisor have ended (a writer blocked on a full
  // pipe gives up at once). Once it returns, the emitter is never called again.
  void shutdown();
  HarnessStatus status() const;

  // Writes one command line; the only writer of the child's input. Blocks.
  Status send(Json line);
  // Ends the session's turn on the host and in the run registry, then sends
  // "turn.cancel". Blocks.
  Status cancel(std::string_view session_id);

  // Runs `work` on the session host under its lock, then writes the trace
  // rows it recorded once the lock is let go (from the blocking pool when
  // called on the event-loop thread).
  template <class Work>
  auto with_host(Work work) {
    const TraceFlush flush{*this};  // destroyed after the pass
    return with_host_unwritten(std::move(work));
  }

  void set_executor(HostExecutor executor);
  // Arms the session-start latency report of a session; a new entry replaces the old.
  void arm_start_latency(const std::string& session_id, Instant started,
                         std::optional<std::uint64_t> sent_at_ms);
  void drop_start_latency(const std::string& session_id);

  SharedLog& log() { return *log_; }
  // The running child's process id, when one runs.
  std::optional<pid_t> pid() const;

 private:
  struct Process;
  struct ReaderContext;
  struct TraceTake {
    HarnessManager& manager;
    ~TraceTake() { manager.take_trace_rows(); }
  };
  struct TraceFlush {
    HarnessManager& manager;
    ~TraceFlush() { manager.write_trace_rows(); }
  };
  // As with_host, but the rows wait in the outbox for the caller's TraceFlush:
  // the reader and the writer append them once the line on the sidecar's or
  // the runtime's path has gone out, not before.
  template <class Work>
  auto with_host_unwritten(Work work) {
    const std::lock_guard lock(host_mutex_);
    const TraceTake take{*this};  // destroyed before `lock`
    return work(host_);
  }
  // Counts a start() from its first lock to its return; the caller holds `process`.
  struct StartUnderWay {
    explicit StartUnderWay(HarnessManager& manager);
    StartUnderWay(const StartUnderWay&) = delete;
    StartUnderWay& operator=(const StartUnderWay&) = delete;
    ~StartUnderWay();
    HarnessManager& manager;
  };
  // Closed by shutdown: readers that outlive it emit nothing more.
  struct EmitGate {
    std::mutex mutex;
    bool open = true;
  };

  explicit HarnessManager(HarnessConfig config);

  // The caller holds `process`.
  Status spawn_process(const LaunchSpec& launch, const EventEmitter& emitter);
  // The caller holds `process`.
  void exited(supervised_child::Child& child, std::atomic<bool>& alive, const EventEmitter& emitter);
  bool child_alive() const;
  // The supervisor's steps, each run with a reference to the manager taken
  // for the step alone: the running child's end (polled), the back-off, the
  // restart.
  static supervised_child::Supervisor::Steps supervisor_steps(std::weak_ptr<HarnessManager> weak,
                                                              EventEmitter emitter, LaunchSpec launch);
  // Handles the running child's end when it came, else waits one poll
  // interval; true once no child runs.
  bool poll_child(const EventEmitter& emitter);

  // Hands each event line to handle_event until the input ends (true) or the
  // reader is woken by the process's drop (false).
  static bool drain_stdout(fd_io::LineReader& reader, const ReaderContext& context);
  void handle_event(Json event, const ReaderContext& context);
  void hand_to_host(const Json& record);
  void report_start_latency(const Json& record);
  // Moves the host's new trace rows to the outbox; the caller holds `host`.
  void take_trace_rows();
  // Appends the outbox's rows in order; the caller holds no lock above
  // `active_turns`.
  void write_trace_rows();

  // Writes the whole line by the write deadline; the caller holds `process`.
  Status write_line(std::string_view line);
  void cancel_runs(const std::vector<std::string>& run_ids);
  // Drops the session's entry of the active-turn table and cancels its run.
  void forget_turn(std::string_view session_id);

  const HarnessConfig config_;
  const std::shared_ptr<EmitGate> emit_gate_ = std::make_shared<EmitGate>();

  mutable std::mutex process_mutex_;
  std::condition_variable wakeup_;  // always with `process_mutex_`
  std::unique_ptr<Process> process_;
  int starts_under_way_ = 0;  // with `process_mutex_`

  std::mutex host_mutex_;
  harness_host::HarnessHost host_;

  std::mutex trace_outbox_mutex_;
  std::vector<harness_trace::PendingRow> trace_outbox_;
  std::mutex trace_write_mutex_;

  std::mutex executor_mutex_;
  std::optional<HostExecutor> executor_;

  std::mutex active_turns_mutex_;
  std::map<std::string, std::string, std::less<>> active_turns_;  // session id -> run id of its last turn

  std::mutex start_latency_mutex_;
  std::map<std::string, std::pair<Instant, std::optional<std::uint64_t>>, std::less<>> start_latency_;

  mutable std::mutex status_mutex_;
  HarnessStatus status_;

  std::shared_ptr<SharedLog> log_;
  // Readable once writers are to give up for good: shutdown wakes them with it.
  UniqueFd stop_writers_;

  // Shared with its thread, which runs it; stopped by shutdown or the
  // manager's end, and the thread joined by shutdown or with the manager.
  const std::shared_ptr<supervised_child::Supervisor> supervisor_;
  OwnedThread supervisor_thread_;
  std::atomic<bool> started_{false};
  std::atomic<bool> shutting_down_{false};
};

}  // namespace harness_sidecar
