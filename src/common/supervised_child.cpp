/*
 * Starts a child process with piped streams, writes lines to it against a deadline, judges whether
 * it still reads and answers, and restarts it after growing delays. Bytes counted by the line
 * writer feed the progress sample that the stall watch compares over time, while the ping watch
 * hands out a ping number once the byte count it is given has stayed still. The supervisor loop
 * turns an ended run or a failed start into a delay, then sleeps on a condition variable that a
 * restart or stop request wakes. The two watches only report; acting on a hung child is the
 * caller's part.
 */
#include "common/supervised_child.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <system_error>
#include <thread>

#include "common/clock.h"
#include "common/fd_io.h"

namespace supervised_child {

std::string_view phase_text(Phase phase) {
  switch (phase) {
    case Phase::Idle:
      return "idle";
    case Phase::Starting:
      return "starting";
    case Phase::Running:
      return "running";
    case Phase::Backoff:
      return "backoff";
    case Phase::Stopped:
      return "stopped";
  }
  return "idle";
}

// A run of at least stable_run sets the count to 1, not 0, because its end is itself a failure to
// wait after. With the default policy, a 2-second run, a failed start and a 40-second run give
// counts of 1, 2 and 1. The count holds at its maximum, since wrapping to 0 would lose the streak.
Duration RestartStreak::ended(std::optional<Duration> ran) {
  if (ran && *ran >= policy_.stable_run) {
    failures_ = 1;
  } else if (failures_ < std::numeric_limits<std::uint32_t>::max()) {
    ++failures_;
  }
  return restart_backoff(failures_, policy_.base_delay, policy_.max_delay);
}

std::expected<std::shared_ptr<Child>, subprocess::Error> Child::spawn(const Launch& launch, bool own_group) {
  // A write to a child that has gone must fail as a write, not end the application.
  subprocess::ignore_sigpipe();
  subprocess::Options options;
  options.argv.reserve(launch.args.size() + 1);
  options.argv.push_back(launch.program);
  options.argv.insert(options.argv.end(), launch.args.begin(), launch.args.end());
  for (const auto& [name, value] : launch.env) {
    // Overwriting in place leaves one entry per name: A=1, B=2, A=3 becomes A=3, B=2.
    const auto same = std::ranges::find(options.env, name, &std::pair<std::string, std::string>::first);
    if (same != options.env.end()) {
      same->second = value;
    } else {
      options.env.emplace_back(name, value);
    }
  }
  options.cwd = launch.cwd;
  options.in = options.out = options.err = subprocess::Stdio::Pipe;
  options.new_process_group = own_group;
  auto spawned = subprocess::spawn(options);
  if (!spawned) return std::unexpected(std::move(spawned.error()));
  UniqueFd in = std::move(spawned->stdin_fd());
  // Writes wait for the child with a deadline instead of blocking in write().
  // Dropping the process below kills the child.
  if (const Status set = fd_io::set_nonblocking(in.get()); !set)
    return std::unexpected(subprocess::Error{launch.program, set.error(), true});
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<Child>(new Child(std::move(*spawned), std::move(in)));
}

// pid_ is read from process_, not from the moved-from parameter, so process_ must stay declared
// before it.
Child::Child(subprocess::Child process, UniqueFd in)
    : process_(std::move(process)),
      pid_(process_.pid()),
      started_at_(std::chrono::steady_clock::now()),
      stdin_(std::move(in)) {}

Status Child::run_beside(std::move_only_function<void()> job) {
  try {
    std::thread(std::move(job)).detach();  // outlives its owners by design: see the header
  } catch (const std::system_error&) {
    return fail("failed to spawn thread");
  }
  return {};
}

Status Readers::start(std::string_view name, UniqueFd fd,
                      std::move_only_function<void(fd_io::LineReader&)> body) {
  if (!wake_) {
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return fail(errno_text());
    wake_ = std::make_shared<const UniqueFd>(std::move(wake));
  }
  // The thread holds the wake too: one let go by stop() still reads it.
  CORVI_TRY(thread,
            OwnedThread::start(name, [wake = wake_, fd = std::move(fd), body = std::move(body)] mutable {
              fd_io::LineReader reader(fd.get(), wake->get());
              body(reader);
            }));
  threads_.push_back(std::move(thread));
  return {};
}

// The wake is written before any join, or a reader blocked on a pipe that stays open would hold
// the join. A non-empty threads_ implies that start() made wake_, so the early return also guards
// the dereference.
void Readers::stop() {
  if (threads_.empty()) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto woken = ::write(wake_->get(), &one, sizeof one);
  for (OwnedThread& thread : threads_)
    thread.stop_and_join();
  threads_.clear();
}

// Each round writes what the pipe accepts and polls only when it is full. If 60 of 100 bytes went
// out and the wait then runs out, the result is TimedOut with partial set. An empty line succeeds
// without asking give_up.
std::expected<void, WriteFailure> Child::write_line(std::string_view line, Instant deadline, int wake,
                                                    const std::function<bool()>& give_up) {
  using Kind = WriteFailure::Kind;
  for (std::string_view rest = line; !rest.empty();) {
    const bool partial = rest.size() < line.size();
    if (!stdin_ || (give_up && give_up())) return std::unexpected(WriteFailure{Kind::GaveUp, partial});
    const ssize_t n = ::write(stdin_.get(), rest.data(), rest.size());
    if (n > 0) {
      written_ += static_cast<std::uint64_t>(n);
      rest.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno != EAGAIN)
      return std::unexpected(WriteFailure{Kind::System, partial, n == 0 ? 0 : errno});

    // The pipe is full: wait for the child to read, for the deadline, or for the wake.
    std::array<pollfd, 2> fds = {pollfd{stdin_.get(), POLLOUT, 0}, pollfd{wake, POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), fd_io::poll_timeout(deadline)) < 0 && errno != EINTR)
      return std::unexpected(WriteFailure{Kind::System, partial, errno});
    // Tested before the pipe, so a wake wins when both are ready.
    if (fds[1].revents != 0) return std::unexpected(WriteFailure{Kind::Woken, partial});
    // A pipe that became ready is tried again even if the deadline has passed. An error on the
    // pipe sets revents too, and the next write reports it.
    if (fds[0].revents == 0 && std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(WriteFailure{Kind::TimedOut, partial});
  }
  return {};
}

std::optional<InputProgress> Child::input_progress() const {
  if (!stdin_) return std::nullopt;
  // What waits first, then what was written: a write in between reads as
  // progress, never as a stall.
  int waiting = 0;
  if (::ioctl(stdin_.get(), FIONREAD, &waiting) != 0 || waiting < 0) return std::nullopt;
  const std::uint64_t written = written_.load();
  // With 500 bytes written and 120 waiting, 380 were read. The clamp keeps the unsigned
  // subtraction from wrapping if the pipe holds more than has been counted yet.
  const auto unread = std::min<std::uint64_t>(static_cast<std::uint64_t>(waiting), written);
  return InputProgress{.read = written - unread, .waiting = unread};
}

bool StallWatch::stalled(std::optional<InputProgress> sample, Instant now) {
  // A missing sample neither clears nor restarts a wait already being timed.
  if (!sample) return waiting_since_ && now - *waiting_since_ >= limit_;
  if (sample->waiting == 0 || read_ != sample->read) {
    read_ = sample->read;
    waiting_since_ = sample->waiting == 0 ? std::nullopt : std::optional(now);
    return false;
  }
  // Reached when input arrives after an empty pipe: 500 read with 0 waiting, then 500 read with 40
  // waiting, starts the clock at the second sample.
  if (!waiting_since_) waiting_since_ = now;
  return now - *waiting_since_ >= limit_;
}

// The first call only records the count, and any later change restarts the quiet interval. The
// number is not used up here: the same one is offered until sent() moves past it.
std::optional<std::uint64_t> PingWatch::due(std::uint64_t written, Instant now) {
  if (written_ != written) {
    written_ = written;
    quiet_since_ = now;
    return std::nullopt;
  }
  if (now - quiet_since_ < config_.interval) return std::nullopt;
  return next_;
}

void PingWatch::sent(std::uint64_t number, Instant now) {
  next_ = std::max(next_, number + 1);
  quiet_since_ = now;
  // A child that has answered none is held to none: only the last is kept.
  if (answered_.load() == 0) unanswered_.clear();
  unanswered_.emplace_back(number, now);
}

// Keeps the highest number answered, so a late answer to 3 after 5 changes nothing. A failed
// exchange reloads seen, and the loop ends if another thread has stored as much or more.
void PingWatch::answered(std::uint64_t number) noexcept {
  std::uint64_t seen = answered_.load();
  while (seen < number && !answered_.compare_exchange_weak(seen, number)) {
  }
}

// An answer covers every earlier ping. If 4 went out at 0 s and 5 at 5 s, an answer to 4 leaves 5,
// overdue from 20 s under the default limit.
bool PingWatch::overdue(Instant now) {
  const std::uint64_t answered = answered_.load();
  std::erase_if(unanswered_, [&](const auto& ping) { return ping.first <= answered; });
  return answered > 0 && !unanswered_.empty() && now - unanswered_.front().second >= config_.answer_limit;
}

// The outer optional of first says whether a start was already made, the inner one whether it
// succeeded. A failed start skips wait_ended and goes straight to the back-off.
void Supervisor::run(const Steps& steps, std::optional<std::optional<Instant>> first) {
  std::optional<Instant> started;
  if (first) {
    started = *first;
  } else {
    if (stopping()) return;
    started = steps.start();
  }
  while (true) {
    if (started && !steps.wait_ended()) return;
    if (stopping()) return;
    const Duration delay =
        streak_.ended(started ? std::optional(std::chrono::steady_clock::now() - *started) : std::nullopt);
    steps.backing_off(delay);
    {
      std::unique_lock lock(mutex_);
      // The predicate sees a restart requested before this wait, which then ends at once. Clearing
      // the flag afterwards spends the request on one back-off; the failure count is untouched.
      changed_.wait_until(lock, deadline_after(delay), [&] { return restart_ || stopping_; });
      restart_ = false;
      if (stopping_) return;
    }
    started = steps.start();
  }
}

void Supervisor::restart_now() {
  {
    // Setting the flag under the mutex keeps the request from slipping between the loop's
    // predicate check and its sleep.
    const std::lock_guard lock(mutex_);
    restart_ = true;
  }
  changed_.notify_all();
}

void Supervisor::stop() {
  {
    const std::lock_guard lock(mutex_);
    // Nothing clears this flag, so a stopped supervisor cannot be put back to work.
    stopping_ = true;
  }
  changed_.notify_all();
}

bool Supervisor::stopping() const {
  const std::lock_guard lock(mutex_);
  return stopping_;
}

}  // namespace supervised_child
