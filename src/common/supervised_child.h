#pragma once
// A long-lived child that speaks in lines over its standard streams, and the
// loop that keeps one running. The runtime (JSON-RPC) and the harness (plain
// JSON events) are both built on these: how a child starts, how its lines go
// out, how it is stopped, the phase a supervisor reports, and the restarts
// with back-off (doubling from a base up to a bound, back to the first step
// after a run that lasted). What the lines mean stays with each protocol.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/fd_io.h"
#include "common/owned_thread.h"
#include "common/result.h"
#include "common/subprocess.h"
#include "common/unique_fd.h"

namespace supervised_child {

using Duration = std::chrono::steady_clock::duration;
using Instant = std::chrono::steady_clock::time_point;

enum class Phase : std::uint8_t { Idle, Starting, Running, Backoff, Stopped };

// "idle", "starting", "running", "backoff", "stopped".
std::string_view phase_text(Phase phase);

struct RestartPolicy {
  Duration base_delay = std::chrono::milliseconds(500);  // after the first failure in a row
  Duration max_delay = std::chrono::seconds(30);
  Duration stable_run = std::chrono::seconds(30);  // a run this long starts the count afresh
};

// The failures in a row of one supervisor.
class RestartStreak {
 public:
  explicit RestartStreak(RestartPolicy policy) : policy_(policy) {}

  // A child ended after running `ran`, or failed to start (none): counts the
  // failure and gives the wait before the next start.
  Duration ended(std::optional<Duration> ran);
  std::uint32_t failures() const { return failures_; }

 private:
  RestartPolicy policy_;
  std::uint32_t failures_ = 0;
};

// How far a child has read its input: the bytes it took, and those still
// waiting in the pipe for it.
struct InputProgress {
  std::uint64_t read = 0;
  std::uint64_t waiting = 0;
};

// Finds a child that has stopped reading its input: stopped, or busy and
// never back to its input. Fed samples over time, it holds that the child
// hangs once input has waited for it this long with nothing of it read.
// Not synchronised: one watcher owns it.
class StallWatch {
 public:
  explicit StallWatch(Duration limit) : limit_(limit) {}

  // One sample at `now` (none when it could not be taken): true once stalled.
  bool stalled(std::optional<InputProgress> sample, Instant now);

 private:
  Duration limit_;
  std::optional<std::uint64_t> read_;  // at the last sample that moved
  std::optional<Instant> waiting_since_;
};

// Keeps an idle child in view. A child that was sent nothing for the
// interval is due a ping: the line gives the StallWatch input to see read,
// so a child that hangs while idle is found as one that hangs mid-turn. A
// child that has answered a ping is held to answering each one within the
// answer limit; one that never answers (it knows no pings) is left to the
// StallWatch alone. `answered` may be called from any thread; the rest
// belongs to one watcher.
struct PingConfig {
  Duration interval = std::chrono::seconds(5);
  Duration answer_limit = std::chrono::seconds(15);
};

class PingWatch {
 public:
  explicit PingWatch(PingConfig config) : config_(config) {}

  // The number of the ping to send at `now`, given the bytes written to the
  // child so far, when one is due. The caller sends it or lets it go.
  std::optional<std::uint64_t> due(std::uint64_t written, Instant now);
  // Ping `number` went out at `now`.
  void sent(std::uint64_t number, Instant now);
  // The child answered ping `number`.
  void answered(std::uint64_t number) noexcept;
  // True once a child that answers pings has left one unanswered past the limit.
  bool overdue(Instant now);

 private:
  PingConfig config_;
  std::optional<std::uint64_t> written_;
  Instant quiet_since_{};
  std::uint64_t next_ = 1;
  std::vector<std::pair<std::uint64_t, Instant>> unanswered_;  // oldest first
  std::atomic<std::uint64_t> answered_{0};
};

// How to start a child.
struct Launch {
  // A bare name without a folder is looked up on PATH.
  std::string program;
  std::vector<std::string> args;
  // The child's working folder; none keeps ours.
  std::optional<std::filesystem::path> cwd;
  // Set on top of the inherited environment, in order; a later pair of the
  // same name wins.
  std::vector<std::pair<std::string, std::string>> env;
  // Names the child in messages.
  std::string label;
};

// Why a line did not go out whole.
struct WriteFailure {
  enum class Kind : std::uint8_t {
    GaveUp,    // stdin is closed, or the writer's own check said to give up
    Woken,     // the wake descriptor ended a wait for a full pipe
    TimedOut,  // the child did not take the line by the deadline
    System,    // the write or the wait failed; `error` is errno (0: a write of no bytes)
  };
  Kind kind = Kind::System;
  bool partial = false;  // part of the line went out, so the stream cannot go on
  int error = 0;
};

// A started child with piped standard streams: its stdout and stderr handed
// to readers, its stdin non-blocking and written a whole line at a time. The
// process handle keeps the pid from being reused for the life of this object;
// dropping the last reference kills the child's group (or the child alone)
// and reaps it.
class Child {
 public:
  // `own_group`: the child leads a process group of its own, so a stop
  // reaches what it started; otherwise it stays in ours, so a signal to our
  // group (a terminal's Ctrl-C, a session ending) reaches it too.
  static std::expected<std::shared_ptr<Child>, subprocess::Error> spawn(const Launch& launch, bool own_group);

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() = default;

  pid_t pid() const noexcept { return pid_; }
  Instant started_at() const noexcept { return started_at_; }

  // The child's stdout and stderr, for their readers; empty once taken.
  UniqueFd take_stdout() { return std::move(process_.stdout_fd()); }
  UniqueFd take_stderr() { return std::move(process_.stderr_fd()); }

  // Runs `job`, a watcher of the child's end, on a thread of its own that is
  // let go, not joined: it gives the child its grace to exit after the owner
  // has gone, and a join would make the owner's drop wait out that grace. So
  // `job` holds nothing of its owner but shared state and weak references.
  static Status run_beside(std::move_only_function<void()> job);

  // The process handle. One thread at a time may wait on it: whoever waits
  // or reaps while others may too holds `process_mutex()`; kill and signal
  // may be called from any thread meanwhile.
  subprocess::Child& process() noexcept { return process_; }
  std::mutex& process_mutex() noexcept { return process_mutex_; }

  // Writes `line` whole by `deadline`. The caller keeps lines from
  // interleaving (one writer at a time). Before each write `give_up` is
  // asked; a readable `wake` descriptor (an eventfd) ends a wait for a full
  // pipe.
  std::expected<void, WriteFailure> write_line(std::string_view line, Instant deadline, int wake,
                                               const std::function<bool()>& give_up);
  // Closes our end of the child's stdin; the caller is the only writer.
  void close_stdin() { stdin_.reset(); }
  // How far the child has read what was written to it; none once stdin is
  // closed. The caller keeps writers away, as for a write.
  std::optional<InputProgress> input_progress() const;

 private:
  Child(subprocess::Child process, UniqueFd in);

  std::mutex process_mutex_;
  subprocess::Child process_;
  const pid_t pid_;
  const Instant started_at_;
  UniqueFd stdin_;  // non-blocking
  std::atomic<std::uint64_t> written_{0};
};

// The threads that read one child's output, held by the child's owner. Each
// runs a body over a LineReader of one pipe; stop() wakes them all (a reader
// waiting on a pipe that a process the child started still holds open ends
// too: its reads fail with fd_io::kWoken) and joins them. Dropping them stops
// them.
class Readers {
 public:
  Readers() = default;
  Readers(const Readers&) = delete;
  Readers& operator=(const Readers&) = delete;
  ~Readers() { stop(); }

  // Runs `body` with a reader of `fd` on a thread named `name`; `fd` is
  // closed as the thread ends. Fails with the system's text when no eventfd
  // or thread can be had.
  Status start(std::string_view name, UniqueFd fd, std::move_only_function<void(fd_io::LineReader&)> body);
  // Wakes every reader and waits for each to end. A reader that calls this
  // itself (its body let go of the last reference to the owner) is not waited
  // for: it is let go and ends with its body, its reads failing from then on.
  void stop();

 private:
  std::shared_ptr<const UniqueFd> wake_;  // an eventfd, readable once stopped
  std::vector<OwnedThread> threads_;
};

// The supervision loop of one child: start it, wait for its end, wait out the
// back-off (cut short by `restart_now`), start again, until `stop`. The loop
// runs on the caller's thread; what starting and waiting mean is the owner's.
class Supervisor {
 public:
  struct Steps {
    // Starts one child: the time it started running, or none when the start
    // failed. The phase is Starting meanwhile.
    std::function<std::optional<Instant>()> start;
    // Blocks until the running child has ended or `stop` was called; false
    // ends the loop (the owner is gone).
    std::function<bool()> wait_ended;
    // The back-off before the next start begins; the phase is Backoff.
    std::function<void(Duration delay)> backing_off;
  };

  explicit Supervisor(RestartPolicy policy) : streak_(policy) {}

  // Runs until `stop` or a step ends it. With `first`, a start already made
  // (its outcome as `start` gives it) comes before the loop's own.
  void run(const Steps& steps, std::optional<std::optional<Instant>> first = std::nullopt);
  // Ends a pending back-off now; remembered when none is pending.
  void restart_now();
  // Wakes the loop for good; it returns once the step it is in returns.
  void stop();
  bool stopping() const;

 private:
  RestartStreak streak_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool restart_ = false;
  bool stopping_ = false;
};

}  // namespace supervised_child
