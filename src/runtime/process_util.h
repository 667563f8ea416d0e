#pragma once
// Short external programs run to their end under a hard time limit, keeping a
// bounded head and tail of what they print; and the same head-and-tail cut for
// long texts.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/cancel_token.h"
#include "common/result.h"
#include "common/subprocess.h"

namespace process_util {

// The capture of one output stream: its first bytes, its latest bytes, and
// how many it delivered in all.
struct CapturedStream {
  std::string head;  // at most head_limit bytes
  std::string tail;  // between trims up to twice tail_limit; only the last tail_limit count
  std::uint64_t total_bytes = 0;
  std::size_t head_limit = 0;
  std::size_t tail_limit = 0;  // 0 keeps no tail

  void push(std::string_view chunk);
  // Head and tail as UTF-8 (invalid sequences replaced), with a marker naming
  // the bytes left out between them when any were.
  std::string to_text_lossy() const;
};

struct ProcessOutcome {
  CapturedStream stdout_capture;
  CapturedStream stderr_capture;
  std::optional<subprocess::ExitStatus> status;  // none when never started or not reaped
  bool timed_out = false;
  bool cancelled = false;
};

struct CaptureConfig {
  // How often the child's exit, the cancel and the deadline are looked at.
  std::chrono::milliseconds poll_interval{10};
  // After the exit (or the kill), how long output is still read while
  // something the child started holds its pipes; then the group is killed and
  // the same wait runs once more before the pipes are let go.
  std::chrono::milliseconds drain_wait{750};
};

// Runs `command` with stdin from /dev/null, stdout and stderr captured, in a
// process group of its own that is killed at the time limit or on cancel.
// Blocks: run it on the blocking pool.
Result<ProcessOutcome> run_captured(subprocess::Options command, std::chrono::steady_clock::duration timeout,
                                    std::optional<CancelToken> cancel, std::size_t head_limit,
                                    std::size_t tail_limit, const CaptureConfig& config = {});

// The cause in a start failure of subprocess::spawn, without its
// "failed to start <program>: " lead.
std::string_view start_failure_cause(std::string_view error, std::string_view program);

// The text unchanged when it has at most `max_chars` characters; else its
// first half and last half around "[... n characters omitted ...]".
std::string head_tail_chars(std::string_view text, std::size_t max_chars);

}  // namespace process_util
