#include "common/subprocess.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <ostream>
#include <ranges>
#include <string_view>
#include <system_error>
#include <thread>

#include "common/clock.h"
#include "common/fd_io.h"
#include "common/text.h"

extern char** environ;

namespace subprocess {
namespace {

using SteadyClock = std::chrono::steady_clock;

int pidfd_open(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int pidfd_send_signal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// The exit status of an exited child, leaving it unreaped so its pid and group
// id stay reserved; nothing while it runs.
Result<std::optional<ExitStatus>> peek_exit(pid_t pid, int pidfd, bool block) {
  siginfo_t info{};
  const int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
  while (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, flags) != 0) {
    if (errno != EINTR) return failf("failed to wait for process {}: {}", pid, errno_text(errno));
  }
  if (info.si_pid == 0) return std::nullopt;
  if (info.si_code == CLD_EXITED) return ExitStatus::exited(info.si_status);
  return ExitStatus::killed(info.si_status, info.si_code == CLD_DUMPED);
}

// An eventfd that `cancel` writes to, so a poll that includes it wakes on cancel.
struct CancelWake {
  UniqueFd fd;
  std::optional<CancelToken::Subscription> subscription;
};

Result<CancelWake> cancel_wake(const CancelToken* cancel) {
  CancelWake wake;
  if (cancel == nullptr) return wake;
  wake.fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.fd) return failf("failed to create a wake-up descriptor: {}", errno_text(errno));
  wake.subscription.emplace(cancel->on_cancel([fd = wake.fd.get()] {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(fd, &one, sizeof one);
  }));
  return wake;
}

std::optional<std::string> invalid_options(const Options& options) {
  const auto has_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  if (std::ranges::any_of(options.argv, has_nul)) return "an argument contains a NUL byte";
  for (const auto& [name, value] : options.env) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name)) {
      return fmt::format("invalid environment variable name \"{}\"", name);
    }
    if (has_nul(value)) return fmt::format("environment variable {} contains a NUL byte", name);
  }
  if (options.cwd) {
    struct stat st {};
    if (::stat(options.cwd->c_str(), &st) != 0) {
      return fmt::format("cannot enter working folder {}: {}", options.cwd->string(), errno_text(errno));
    }
    if (!S_ISDIR(st.st_mode)) return fmt::format("working folder {} is not a folder", options.cwd->string());
  }
  return std::nullopt;
}

// The environment children inherit, as keep_environment() last took it.
struct Inherited {
  std::mutex mutex;
  std::optional<std::vector<std::string>> entries;
};

Inherited& inherited() {
  // Never freed: pool threads that run until the process ends start children
  // too, so it must be there as long as they are, past the static destructors.
  static auto* const kept = new Inherited;
  return *kept;
}

std::vector<std::string> read_environ() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    entries.emplace_back(*entry);
  return entries;
}

std::vector<std::string> inherited_environment() {
  Inherited& kept = inherited();
  const std::lock_guard lock(kept.mutex);
  if (!kept.entries) kept.entries = read_environ();
  return *kept.entries;
}

std::vector<std::string> child_environment(const Options& options) {
  std::vector<std::string> entries;
  const auto overridden = [&](std::string_view entry) {
    const std::string_view name = entry.substr(0, entry.find('='));
    return std::ranges::any_of(options.env, [&](const auto& pair) { return pair.first == name; });
  };
  if (!options.clear_env) {
    for (std::string& entry : inherited_environment()) {
      if (!overridden(entry)) entries.push_back(std::move(entry));
    }
  }
  for (const auto& [name, value] : options.env)
    entries.push_back(name + "=" + value);
  return entries;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  result.reserve(strings.size() + 1);
  for (auto& s : strings)
    result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

// What the child does between fork and exec, prepared beforehand: after fork
// only async-signal-safe calls are allowed.
struct Launch {
  std::array<int, 3> streams{-1, -1, -1};  // descriptors to become 0, 1, 2; -1 keeps ours
  std::vector<std::string> candidates;     // the program's paths to try in turn
  std::vector<char*> argv;
  std::vector<char*> envp;
  const char* cwd = nullptr;
  bool new_process_group = true;
  pid_t parent = 0;
  int report = -1;  // the write end of the pipe that carries a failed exec's errno
};

// The paths to try for `program`: itself when it holds a '/', otherwise each
// folder of this process's PATH in order, as execvp would.
std::vector<std::string> program_candidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  std::string folders = "/usr/local/bin:/bin:/usr/bin";
  for (const std::string& entry : inherited_environment()) {
    if (entry.starts_with("PATH=")) {
      folders = entry.substr(5);
      break;
    }
  }
  std::vector<std::string> candidates;
  for (const auto part : std::views::split(folders, ':')) {
    const std::string_view folder(part.begin(), part.end());
    candidates.push_back(folder.empty() ? program : fmt::format("{}/{}", folder, program));
  }
  return candidates;
}

[[noreturn]] void child_failed(int report) {
  const int error = errno;
  [[maybe_unused]] const auto written = ::write(report, &error, sizeof error);
  ::_exit(127);
}

// In the child: wire the streams, shed every other descriptor, restore the
// signals, ask to die with this process, and run the program.
[[noreturn]] void become_child(const Launch& launch) {
  for (int target = 0; target < 3; ++target) {
    const int source = launch.streams[static_cast<std::size_t>(target)];
    if (source < 0) continue;
    // dup2 onto itself keeps close-on-exec set; clear it instead.
    if (source == target ? ::fcntl(target, F_SETFD, 0) != 0 : ::dup2(source, target) < 0)
      child_failed(launch.report);
  }
  // Nothing of ours beyond the three streams reaches the child, even a
  // descriptor someone opened without O_CLOEXEC; the report pipe closes at exec.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 65536; ++fd)
      if (fd != launch.report) ::close(fd);
  }
  if (launch.cwd != nullptr && ::chdir(launch.cwd) != 0) child_failed(launch.report);
  if (launch.new_process_group && ::setpgid(0, 0) != 0) child_failed(launch.report);
  // The child starts with no blocked signals and with SIGPIPE back to its
  // default, which this process ignores for itself.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &default_action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Killed when the thread that forked it ends: that thread lives as long as
  // this process. A parent already gone before the request would never send it.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_failed(launch.report);
  if (::getppid() != launch.parent) ::_exit(127);

  int error = ENOENT;
  for (const std::string& candidate : launch.candidates) {
    ::execve(candidate.c_str(), launch.argv.data(), launch.envp.data());
    // As execvp: a missing or forbidden candidate lets the next one try.
    if (errno == EACCES)
      error = EACCES;
    else if (errno != ENOENT && errno != ENOTDIR) {
      error = errno;
      break;
    }
  }
  errno = error;
  child_failed(launch.report);
}

// The one thread that forks children, so that the end of a short-lived pool
// thread never takes its children with it. Never stopped: it lives as long as
// the process.
class Forker {
 public:
  static Forker& instance() {
    static Forker& forker = *new Forker();
    return forker;
  }

  // Forks on the forker thread; the pid, or an errno.
  std::expected<pid_t, int> fork(const Launch& launch) {
    std::promise<std::expected<pid_t, int>> answer;
    auto forked = answer.get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.emplace_back([&] {
        const pid_t pid = ::fork();
        if (pid == 0) become_child(launch);
        answer.set_value(pid > 0 ? std::expected<pid_t, int>(pid) : std::unexpected(errno));
      });
    }
    ready_.notify_one();
    return forked.get();
  }

 private:
  Forker() {
    // Lives as long as the process, as the forker it runs does: a child may be
    // spawned from any thread until the very end.
    std::thread([this] {
      for (;;) {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !jobs_.empty(); });
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
      }
    }).detach();
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
};

// Wires one standard stream of the child. Returns this side of a pipe, or an
// error number; the child's end goes to `child_ends` and `launch`.
std::expected<UniqueFd, int> wire_stream(Launch& launch, Stdio mode, int target,
                                         std::vector<UniqueFd>& child_ends) {
  const bool child_reads = target == STDIN_FILENO;
  switch (mode) {
    case Stdio::Inherit:
      return UniqueFd();
    case Stdio::Null: {
      UniqueFd null(::open("/dev/null", (child_reads ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
      if (!null) return std::unexpected(errno);
      launch.streams[static_cast<std::size_t>(target)] = null.get();
      child_ends.push_back(std::move(null));
      return UniqueFd();
    }
    case Stdio::Pipe: {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
      UniqueFd read_end(fds[0]), write_end(fds[1]);
      UniqueFd& child_end = child_reads ? read_end : write_end;
      launch.streams[static_cast<std::size_t>(target)] = child_end.get();
      child_ends.push_back(std::move(child_end));
      return child_reads ? std::move(write_end) : std::move(read_end);
    }
  }
  return std::unexpected(EINVAL);
}

// Reads what `fd` holds now (at most `max_reads` reads) into `capture`;
// closes `fd` at end of stream.
Status read_available(UniqueFd& fd, CapturedStream& capture, int max_reads) {
  std::array<char, 16384> buffer;
  for (int i = 0; fd && i < max_reads; ++i) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n > 0) {
      capture.push({buffer.data(), static_cast<std::size_t>(n)});
    } else if (n == 0) {
      fd.reset();
    } else if (errno == EAGAIN) {
      break;
    } else if (errno != EINTR) {
      return failf("cannot read its output: {}", errno_text(errno));
    }
  }
  return {};
}

// Writes what the pipe takes of `pending`, dropping the written part; closes
// the pipe when all is written or the reader went away.
Status write_available(UniqueFd& fd, std::string_view& pending) {
  while (fd && !pending.empty()) {
    const ssize_t n = ::write(fd.get(), pending.data(), pending.size());
    if (n >= 0) {
      pending.remove_prefix(static_cast<std::size_t>(n));
    } else if (errno == EAGAIN) {
      return {};
    } else if (errno == EPIPE) {
      break;
    } else if (errno != EINTR) {
      return failf("cannot write its input: {}", errno_text(errno));
    }
  }
  fd.reset();
  return {};
}

// The capture moved into an Output's fields, the tail cut to what counts.
void keep_capture(CapturedStream& capture, std::string& head, std::string& tail, std::uint64_t& total) {
  capture.tail.erase(0, capture.tail.size() - capture.kept_tail().size());
  head = std::move(capture.head);
  tail = std::move(capture.tail);
  total = capture.total_bytes;
}

}  // namespace

std::string Error::message() const {
  return fmt::format("failed to {} {}: {}", started ? "run" : "start", program, cause);
}

std::ostream& operator<<(std::ostream& stream, const Error& error) {
  return stream << error.message();
}

void CapturedStream::push(std::string_view chunk) {
  total_bytes += chunk.size();
  const std::size_t to_head = std::min(chunk.size(), head_limit - std::min(head_limit, head.size()));
  head.append(chunk.substr(0, to_head));
  chunk.remove_prefix(to_head);
  if (chunk.empty() || tail_limit == 0) return;
  tail.append(chunk);
  // Trimmed only past twice the limit, so the cost spreads over many chunks.
  if (tail.size() > 2 * tail_limit) tail.erase(0, tail.size() - tail_limit);
}

std::string_view CapturedStream::kept_tail() const {
  return std::string_view(tail).substr(tail.size() - std::min(tail.size(), tail_limit));
}

bool CapturedStream::truncated() const {
  return total_bytes > head.size() + kept_tail().size();
}

std::string CapturedStream::to_text_lossy() const {
  const std::string_view kept = kept_tail();
  if (truncated()) {
    return fmt::format("{}\n[... {} bytes omitted ...]\n{}", text::decode_lossy(head),
                       total_bytes - head.size() - kept.size(), text::decode_lossy(kept));
  }
  std::string joined = head;
  joined.append(kept);
  return text::decode_lossy(joined);
}

void keep_environment() {
  std::vector<std::string> entries = read_environ();
  Inherited& kept = inherited();
  const std::lock_guard lock(kept.mutex);
  kept.entries = std::move(entries);
}

void ignore_sigpipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

std::string ExitStatus::to_string() const {
  if (code) return fmt::format("exit code {}", *code);
  const char* name = ::sigabbrev_np(signal);
  return name != nullptr ? fmt::format("signal {} (SIG{})", signal, name) : fmt::format("signal {}", signal);
}

Child::Child(pid_t pid, UniqueFd pidfd, bool own_group) noexcept
    : pid_(pid), pidfd_(std::move(pidfd)), own_group_(own_group) {}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      own_group_(other.own_group_),
      status_(std::exchange(other.status_, std::nullopt)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    destroy();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    own_group_ = other.own_group_;
    status_ = std::exchange(other.status_, std::nullopt);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

Child::~Child() {
  destroy();
}

void Child::destroy() noexcept {
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  if (!pidfd_) return;
  const auto exited = try_wait();
  if (!exited || !*exited) {
    [[maybe_unused]] const Status killed = kill();  // on failure the reap below still runs
  }
  // The final reap: only now may the pid and the group id be reused.
  siginfo_t info{};
  while (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED) != 0 && errno == EINTR) {
  }
  pidfd_.reset();
  pid_ = -1;
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (status_) return status_;
  auto status = peek_exit(pid_, pidfd_.get(), false);
  if (status && *status) status_ = *status;
  return status;
}

Result<ExitStatus> Child::wait() {
  if (status_) return *status_;
  CORVI_TRY(exited, peek_exit(pid_, pidfd_.get(), true));
  if (!exited) return failf("failed to wait for process {}: no exit reported", pid_);
  status_ = exited;
  return *exited;
}

Result<std::optional<ExitStatus>> Child::wait_until(std::chrono::steady_clock::time_point deadline,
                                                    const CancelToken* cancel) {
  CORVI_TRY(wake, cancel_wake(cancel));
  while (true) {
    auto status = try_wait();
    if (!status || *status) return status;
    if ((cancel != nullptr && cancel->is_cancelled()) || SteadyClock::now() >= deadline) return std::nullopt;
    pollfd fds[] = {{pidfd_.get(), POLLIN, 0}, {wake.fd.get(), POLLIN, 0}};
    if (::poll(fds, std::size(fds), fd_io::poll_timeout(deadline)) < 0 && errno != EINTR) {
      return failf("failed to wait for process {}: {}", pid_, errno_text(errno));
    }
  }
}

Status Child::signal(int signal) const {
  if (!pidfd_) return fail("failed to signal a process: the process handle is gone");
  // A process that exited but is not yet reaped answers ESRCH: nothing to do.
  if (pidfd_send_signal(pidfd_.get(), signal) == 0 || errno == ESRCH) return {};
  return failf("failed to signal process {}: {}", pid_, errno_text(errno));
}

Status Child::signal_group(int signal) const {
  if (!pidfd_) return fail("failed to signal a process group: the process handle is gone");
  if (!own_group_) return failf("failed to signal the group of process {}: it has no group of its own", pid_);
  // The leader is reaped only by destroy(), so its group id is still ours.
  if (::kill(-pid_, signal) == 0 || errno == ESRCH) return {};
  return failf("failed to signal the group of process {}: {}", pid_, errno_text(errno));
}

Status Child::kill() const {
  return own_group_ ? signal_group(SIGKILL) : signal(SIGKILL);
}

std::expected<Child, Error> spawn(const Options& options) {
  if (options.argv.empty()) return std::unexpected(Error{"a process", "no program given"});
  const std::string& program = options.argv.front();
  const auto failure = [&](std::string cause) { return std::unexpected(Error{program, std::move(cause)}); };
  if (auto invalid = invalid_options(options)) return failure(*invalid);

  Launch launch;
  std::vector<UniqueFd> child_ends;
  std::array<UniqueFd, 3> our_ends;
  const std::array modes = {options.in, options.out, options.err};
  for (int target = 0; target < 3; ++target) {
    auto end = wire_stream(launch, modes[target], target, child_ends);
    if (!end) return failure(errno_text(end.error()));
    our_ends[target] = std::move(*end);
  }
  int report_ends[2];
  if (::pipe2(report_ends, O_CLOEXEC) != 0) return failure(errno_text(errno));
  UniqueFd report_read(report_ends[0]), report_write(report_ends[1]);

  std::vector<std::string> argv_strings = options.argv;
  std::vector<std::string> env_strings = child_environment(options);
  launch.candidates = program_candidates(program);
  launch.argv = pointers(argv_strings);
  launch.envp = pointers(env_strings);
  launch.cwd = options.cwd ? options.cwd->c_str() : nullptr;
  launch.new_process_group = options.new_process_group;
  launch.parent = ::getpid();
  launch.report = report_write.get();

  const auto forked = Forker::instance().fork(launch);
  if (!forked) return failure(errno_text(forked.error()));
  const pid_t pid = *forked;
  report_write.reset();
  child_ends.clear();
  // The child's errno when it could not start the program; nothing once the
  // exec closed the pipe.
  int exec_error = 0;
  ssize_t got = 0;
  while ((got = ::read(report_read.get(), &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof exec_error)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return failure(errno_text(exec_error));
  }
  UniqueFd pidfd(pidfd_open(pid));
  if (!pidfd) {
    const int error = errno;
    // Not yet reaped, so the bare pid is still this child.
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return failure(fmt::format("cannot open a handle on the process: {}", errno_text(error)));
  }

  Child child(pid, std::move(pidfd), options.new_process_group);
  child.stdin_ = std::move(our_ends[0]);
  child.stdout_ = std::move(our_ends[1]);
  child.stderr_ = std::move(our_ends[2]);
  return child;
}

std::expected<Output, Error> run(const Options& options, const RunLimits& limits, std::string_view input) {
  Options piped = options;
  piped.out = piped.err = Stdio::Pipe;
  if (!input.empty()) piped.in = Stdio::Pipe;
  CORVI_TRY(child, spawn(piped));
  // Past the start, a failure names the program as a run that failed.
  const auto failure = [&](std::string cause) {
    return std::unexpected(Error{piped.argv.front(), std::move(cause), true});
  };
  if (input.empty()) child.stdin_fd().reset();
  for (UniqueFd* fd : {&child.stdin_fd(), &child.stdout_fd(), &child.stderr_fd()}) {
    if (!*fd) continue;
    if (auto set = fd_io::set_nonblocking(fd->get()); !set)
      return failure("cannot set up a pipe: " + set.error());
  }
  std::string_view pending = input;
  const CancelToken* cancel = limits.cancel ? &*limits.cancel : nullptr;
  auto wake = cancel_wake(cancel);
  if (!wake) return failure(std::move(wake.error()));

  Output output;
  CapturedStream out{.head_limit = limits.max_output_bytes, .tail_limit = limits.tail_output_bytes};
  CapturedStream err = out;
  const auto read_streams = [&](int max_reads) -> Status {
    CORVI_TRY_STATUS(read_available(child.stdout_fd(), out, max_reads));
    return read_available(child.stderr_fd(), err, max_reads);
  };

  const auto deadline = deadline_after(limits.timeout);
  std::optional<SteadyClock::time_point> exited_at;
  while (true) {
    if (!exited_at) {
      auto status = child.try_wait();
      if (!status) return failure(std::move(status.error()));
      if (*status) exited_at = SteadyClock::now();
    }
    const bool streams_open = child.stdout_fd() || child.stderr_fd();
    if (exited_at && !streams_open) break;
    if (cancel != nullptr && cancel->is_cancelled()) {
      output.cancelled = true;
      break;
    }
    const auto now = SteadyClock::now();
    if (now >= deadline) {
      output.timed_out = true;
      break;
    }
    // Something the child started may hold its pipes open long after it exited.
    const auto drain_end = exited_at ? *exited_at + limits.drain_grace : SteadyClock::time_point::max();
    if (now >= drain_end) break;

    // The child's pipes, its exit and the cancel all wake this one wait.
    pollfd fds[] = {{child.stdout_fd().get(), POLLIN, 0},
                    {child.stderr_fd().get(), POLLIN, 0},
                    {exited_at ? -1 : child.pidfd_.get(), POLLIN, 0},
                    {wake->fd.get(), POLLIN, 0},
                    {child.stdin_fd() ? child.stdin_fd().get() : -1, POLLOUT, 0}};
    if (::poll(fds, std::size(fds), fd_io::poll_timeout(std::min(deadline, drain_end))) < 0 &&
        errno != EINTR) {
      return failure(fmt::format("cannot wait for it: {}", errno_text(errno)));
    }
    if (auto wrote = write_available(child.stdin_fd(), pending); !wrote)
      return failure(std::move(wrote.error()));
    // One read per stream per round, so a flood on one cannot starve the checks above.
    if (auto read = read_streams(1); !read) return failure(std::move(read.error()));
  }

  if (!exited_at || child.stdout_fd() || child.stderr_fd()) {
    if (auto killed = child.kill(); !killed) return failure(std::move(killed.error()));
    // Keep what was already written before the kill; the pipe holds at most a few buffers.
    if (auto read = read_streams(16); !read) return failure(std::move(read.error()));
  }
  auto status = child.wait();
  if (!status) return failure(std::move(status.error()));
  output.status = *status;
  output.truncated = out.truncated() || err.truncated();
  keep_capture(out, output.out, output.out_tail, output.out_bytes);
  keep_capture(err, output.err, output.err_tail, output.err_bytes);
  return output;
}

}  // namespace subprocess
