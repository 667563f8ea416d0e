/*
 * Runs a child process to its end on the calling thread while reading both its output pipes, and
 * keeps only a head and a tail of what it prints. run_captured alternates between asking whether
 * the child has exited and pumping the pipes, until exit, cancel or deadline; drain then collects
 * the rest. The pipes must be non-blocking before the first pump, because read_available reads
 * until a pipe is empty. The captures live beside the descriptors during the run and move into the
 * outcome at the end.
 */
#include "runtime/process_util.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "common/text.h"

namespace process_util {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 16384;

// One output pipe and its capture.
struct Stream {
  // Empty once the stream has ended; the loops in read_available and drain stop on that.
  UniqueFd fd;
  CapturedStream capture;
};

// Reads what the pipe holds now; closes it at end of stream or on a read error.
void read_available(Stream& stream) {
  std::array<char, kReadChunk> buffer;
  while (stream.fd) {
    const ssize_t n = ::read(stream.fd.get(), buffer.data(), buffer.size());
    if (n > 0) {
      stream.capture.push({buffer.data(), static_cast<std::size_t>(n)});
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      // The pipe is empty but still open, so the descriptor is kept for the next poll.
      return;
    } else {
      stream.fd.reset();
    }
  }
}

// Waits up to `wait` for output (or until both pipes are closed) and reads it.
void pump(std::array<Stream, 2>& streams, SteadyClock::duration wait) {
  // Rounded up, since 0.4 ms cut to 0 would make the callers' loops spin. The lower bound matters
  // too: poll takes a negative timeout as no limit.
  const int timeout_ms = static_cast<int>(
      std::clamp<std::int64_t>(std::chrono::ceil<std::chrono::milliseconds>(wait).count(), 0, 1 << 30));
  pollfd fds[] = {{streams[0].fd.get(), POLLIN, 0}, {streams[1].fd.get(), POLLIN, 0}};
  // A timeout and a failed poll look alike here; the callers loop on their own clock and simply
  // come back.
  if (::poll(fds, std::size(fds), timeout_ms) <= 0) return;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    // Tests for any event, not just POLLIN: a hang-up is reported unasked, and only a read that
    // sees the end closes the descriptor.
    if (fds[i].revents != 0) read_available(streams[i]);
  }
}

// Reads until both pipes close or `wait` has passed; true when they closed.
bool drain(std::array<Stream, 2>& streams, SteadyClock::duration wait) {
  const auto until = SteadyClock::now() + wait;
  while (streams[0].fd || streams[1].fd) {
    const auto left = until - SteadyClock::now();
    if (left <= SteadyClock::duration::zero()) return false;
    pump(streams, left);
  }
  return true;
}

// SIGKILL to the child's group, or to the child alone when that fails.
void kill_child(const subprocess::Child& child) {
  if (!child.kill()) {
    [[maybe_unused]] const Status killed = child.signal(SIGKILL);
  }
}

}  // namespace

std::string_view start_failure_cause(std::string_view error, std::string_view program) {
  // With program "ffmpeg", "failed to start ffmpeg: not found" becomes "not found"; an error
  // without that lead comes back whole. The result points into `error`, which must outlive it.
  const std::string prefix = fmt::format("failed to start {}: ", program);
  if (error.starts_with(prefix)) error.remove_prefix(prefix.size());
  return error;
}

// Fills the head first and sends the rest to the tail. With limits 4 and 3, "abcdef" gives head
// "abcd" and tail "ef"; "ghijk" then makes the tail 7 bytes, over 6, so it is cut to "ijk".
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

std::string CapturedStream::to_text_lossy() const {
  // The tail may hold more than its limit between trims, so only its last tail_limit bytes count.
  // In the example at push, 11 bytes came and 7 are kept, so 4 are reported omitted.
  const std::string_view kept_tail =
      std::string_view(tail).substr(tail.size() - std::min(tail.size(), tail_limit));
  const std::uint64_t kept = head.size() + kept_tail.size();
  if (total_bytes > kept) {
    return fmt::format("{}\n[... {} bytes omitted ...]\n{}", text::decode_lossy(head), total_bytes - kept,
                       text::decode_lossy(kept_tail));
  }
  // Joined before decoding, so that a character split between head and tail is still read whole.
  std::string joined = head;
  joined.append(kept_tail);
  return text::decode_lossy(joined);
}

Result<ProcessOutcome> run_captured(subprocess::Options command, SteadyClock::duration timeout,
                                    std::optional<CancelToken> cancel, std::size_t head_limit,
                                    std::size_t tail_limit, const CaptureConfig& config) {
  command.in = subprocess::Stdio::Null;
  command.out = command.err = subprocess::Stdio::Pipe;
  command.new_process_group = true;

  ProcessOutcome outcome;
  outcome.stdout_capture = {.head_limit = head_limit, .tail_limit = tail_limit};
  outcome.stderr_capture = outcome.stdout_capture;

  const auto start = SteadyClock::now();
  // A cancel that came first is a successful result with no status: nothing was spawned.
  if (cancel && cancel->is_cancelled()) {
    outcome.cancelled = true;
    return outcome;
  }
  auto child = subprocess::spawn(command);
  if (!child) {
    const std::string_view program = command.argv.empty() ? std::string_view() : command.argv.front();
    return failf("failed to start process: {}", start_failure_cause(child.error(), program));
  }
  std::array<Stream, 2> streams{Stream{std::move(child->stdout_fd()), outcome.stdout_capture},
                                Stream{std::move(child->stderr_fd()), outcome.stderr_capture}};
  for (Stream& stream : streams) {
    // Without O_NONBLOCK the read after the last waiting byte would block, and neither the
    // deadline nor the cancel would be looked at.
    const int flags = ::fcntl(stream.fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(stream.fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
      kill_child(*child);
      return failf("failed to start process: {}", errno_text(errno));
    }
  }

  // Compares with the room left on the clock, because adding a huge timeout to `start` would
  // overflow.
  const auto deadline =
      timeout >= SteadyClock::time_point::max() - start ? SteadyClock::time_point::max() : start + timeout;
  while (true) {
    // Asked before cancel and deadline, so a child that has already exited is reported as such,
    // with neither flag set.
    auto exited = child->try_wait();
    if (!exited) {
      kill_child(*child);
      return failf("failed to poll process: {}", exited.error());
    }
    if (*exited) {
      outcome.status = **exited;
      break;
    }
    if (cancel && cancel->is_cancelled()) {
      outcome.cancelled = true;
    } else if (SteadyClock::now() >= deadline) {
      outcome.timed_out = true;
    } else {
      pump(streams, std::min<SteadyClock::duration>(config.poll_interval, deadline - SteadyClock::now()));
      continue;
    }
    kill_child(*child);
    // Reaps the killed child; the outcome can therefore carry a status together with timed_out or
    // cancelled.
    if (auto status = child->wait()) outcome.status = *status;
    break;
  }

  // Something the child started may still hold its pipes: its group is
  // killed once more, and then the pipes are let go.
  if (!drain(streams, config.drain_wait)) {
    kill_child(*child);
    drain(streams, config.drain_wait);
  }
  outcome.stdout_capture = std::move(streams[0].capture);
  outcome.stderr_capture = std::move(streams[1].capture);
  return outcome;
}

// Counts characters, not bytes, so no character is cut in two. For 10 characters and a maximum of
// 5 it keeps 2 and 3 and reports 5 omitted; the marker comes on top of the maximum.
std::string head_tail_chars(std::string_view text, std::size_t max_chars) {
  const std::size_t count = text::char_count(text);
  if (count <= max_chars) return std::string(text);
  const std::size_t head_chars = max_chars / 2;
  const std::size_t tail_chars = max_chars - head_chars;
  const std::string_view head = text::first_chars(text, head_chars);
  const std::string_view tail = text.substr(text::first_chars(text, count - tail_chars).size());
  return fmt::format("{}\n\n[... {} characters omitted ...]\n\n{}", head, count - max_chars, tail);
}

}  // namespace process_util
