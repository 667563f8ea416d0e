#pragma once
// Child processes started without a shell, each in its own process group and
// held through a process handle, so a signal can never reach a stranger that
// reused a pid.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/cancel_token.h"
#include "common/result.h"
#include "common/unique_fd.h"

namespace subprocess {

// Ignores SIGPIPE in the whole process, so a write to a closed pipe or socket
// fails with EPIPE instead of ending the program. Safe to call again.
void ignore_sigpipe();

// Takes this process's environment as every child inherits it, and as a bare
// program name is looked up in its PATH: children never read the live
// environment, which a library may be changing on another thread. A program
// calls it at its start, after whatever sets variables then (libvips) and
// before any thread; called again, it takes the environment anew. Without a
// call, the first child takes it.
void keep_environment();

// Where one of the child's standard streams goes.
enum class Stdio {
  Pipe,     // a pipe whose other end the Child holds
  Null,     // /dev/null
  Inherit,  // this process's own stream
};

struct Options {
  // The program and its arguments. A program name without '/' is looked up in
  // this process's PATH.
  std::vector<std::string> argv;
  // Variables set for the child on top of the inherited environment (or on top
  // of nothing with `clear_env`); a name given here overrides the inherited one.
  std::vector<std::pair<std::string, std::string>> env;
  bool clear_env = false;
  // The child's working folder; this process's own when empty.
  std::optional<std::filesystem::path> cwd;
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Inherit;
  Stdio err = Stdio::Inherit;
  // The child leads a new process group, so the whole tree it starts can be
  // stopped at once.
  bool new_process_group = true;
};

// How a process ended: an exit code, or the signal that ended it.
struct ExitStatus {
  std::optional<int> code;
  int signal = 0;
  bool core_dumped = false;  // the signal left a core dump

  static ExitStatus exited(int code) { return {code, 0}; }
  static ExitStatus killed(int signal, bool core_dumped = false) {
    return {std::nullopt, signal, core_dumped};
  }
  bool success() const noexcept { return code == 0; }
  // "exit code 3" or "signal 9 (SIGKILL)", for messages.
  std::string to_string() const;
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// Why a process could not be started, or run to its end: the program and the
// cause apart, so a caller can word its own message without taking ours apart.
struct Error {
  std::string program;
  std::string cause;     // "No such file or directory"
  bool started = false;  // it started, and waiting for it or for its output failed

  // "failed to start node: No such file or directory", or "failed to run ..."
  // once it had started.
  std::string message() const;
  // Reads as its message wherever a text is expected.
  operator std::string() const { return message(); }  // NOLINT(google-explicit-constructor)
};
std::ostream& operator<<(std::ostream& stream, const Error& error);

struct RunLimits;
struct Output;

// A started process. It stays unreaped (a zombie once it exits) for the life of
// this object, so its pid and process group id cannot be reused while it is
// held; the destructor kills the group of a child still running and reaps it.
//
// One thread at a time may wait; signal, signal_group and kill may be called
// from any thread meanwhile.
class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();

  pid_t pid() const noexcept { return pid_; }

  // This side of each stream opened with Stdio::Pipe (empty otherwise). Move a
  // descriptor out to keep it beyond the Child, or reset it to close it.
  UniqueFd& stdin_fd() noexcept { return stdin_; }
  UniqueFd& stdout_fd() noexcept { return stdout_; }
  UniqueFd& stderr_fd() noexcept { return stderr_; }

  // The exit status once the process has exited; nothing while it runs.
  Result<std::optional<ExitStatus>> try_wait();
  // Blocks until the process exits.
  Result<ExitStatus> wait();
  // Blocks until the process exits, `deadline` passes or `cancel` is cancelled;
  // nothing in the last two cases.
  Result<std::optional<ExitStatus>> wait_until(std::chrono::steady_clock::time_point deadline,
                                               const CancelToken* cancel = nullptr);

  // Sends `signal` to the process. A process that already exited is left be.
  Status signal(int signal) const;
  // Sends `signal` to every process in the child's group (only when the child
  // was started with new_process_group).
  Status signal_group(int signal) const;
  // SIGKILLs the whole group, or the process alone when it has no group of its own.
  Status kill() const;

 private:
  friend std::expected<Child, Error> spawn(const Options& options);
  friend std::expected<Output, Error> run(const Options& options, const RunLimits& limits,
                                          std::string_view input);
  Child(pid_t pid, UniqueFd pidfd, bool own_group) noexcept;
  void destroy() noexcept;

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  bool own_group_ = false;
  std::optional<ExitStatus> status_;
  UniqueFd stdin_, stdout_, stderr_;
};

// Starts a child. The error names the program and the cause, e.g.
// "failed to start node: No such file or directory".
std::expected<Child, Error> spawn(const Options& options);

// What is kept of one output stream: its first bytes, its latest bytes, and
// how many it delivered in all.
struct CapturedStream {
  std::string head;  // at most head_limit bytes
  std::string tail;  // between trims up to twice tail_limit; only the last tail_limit count
  std::uint64_t total_bytes = 0;
  std::size_t head_limit = 0;
  std::size_t tail_limit = 0;  // 0 keeps no tail

  void push(std::string_view chunk);
  // The kept part of the tail: its last tail_limit bytes.
  std::string_view kept_tail() const;
  // True when bytes between head and tail were dropped.
  bool truncated() const;
  // Head and tail as UTF-8 (invalid sequences replaced), with a marker naming
  // the bytes left out between them when any were.
  std::string to_text_lossy() const;
};

struct RunLimits {
  // The child's whole run; at the deadline its group is killed.
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  // Ends the run early; the group is killed.
  std::optional<CancelToken> cancel;
  // The capture policy, for each of stdout and stderr: its first
  // max_output_bytes are kept and, when tail_output_bytes is not zero, its last
  // tail_output_bytes too; the bytes between are read, counted and dropped.
  std::size_t max_output_bytes = 1 << 20;
  std::size_t tail_output_bytes = 0;
  // How long output is still read after the child exited while something it
  // started keeps its pipes open; then the group is killed.
  std::chrono::milliseconds drain_grace = std::chrono::milliseconds(100);
};

struct Output {
  ExitStatus status;
  std::string out, err;  // the first bytes of each stream (all of it when it fit)
  // The last bytes of each stream not already in out or err; empty without a
  // tail in the limits.
  std::string out_tail, err_tail;
  std::uint64_t out_bytes = 0, err_bytes = 0;  // what each stream delivered in all
  bool timed_out = false;
  bool cancelled = false;
  bool truncated = false;  // bytes were dropped from either stream
};

// Runs a short tool to its end, collecting stdout and stderr (always piped).
// A non-empty `input` is fed to the child's stdin alongside the reading, then
// stdin is closed; otherwise a piped stdin is closed at once, so the child
// reads end of input.
std::expected<Output, Error> run(const Options& options, const RunLimits& limits = {},
                                 std::string_view input = {});

}  // namespace subprocess

template <>
struct fmt::formatter<subprocess::Error> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const subprocess::Error& error, Context& context) const {
    return fmt::formatter<std::string_view>::format(error.message(), context);
  }
};
