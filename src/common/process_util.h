#pragma once
// Short external programs run to their end under a hard time limit, keeping a
// bounded head and tail of what they print; and the same head-and-tail cut for
// long texts.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/cancel_token.h"
#include "common/result.h"
#include "common/subprocess.h"

namespace process_util {

using CapturedStream = subprocess::CapturedStream;

struct ProcessOutcome {
  CapturedStream stdout_capture;
  CapturedStream stderr_capture;
  std::optional<subprocess::ExitStatus> status;  // none when never started or not reaped
  bool timed_out = false;
  bool cancelled = false;
};

struct CaptureConfig {
  // After the exit, how long output is still read while something the child
  // started holds its pipes; then its group is killed.
  std::chrono::milliseconds drain_wait{750};
};

// Runs `command` with stdin from /dev/null, stdout and stderr captured, in a
// process group of its own that is killed at the time limit or on cancel.
// Blocks: run it on the blocking pool.
Result<ProcessOutcome> run_captured(subprocess::Options command, std::chrono::steady_clock::duration timeout,
                                    std::optional<CancelToken> cancel, std::size_t head_limit,
                                    std::size_t tail_limit, const CaptureConfig& config = {});

// Where the bundled ffmpeg-family program of that name lies below the
// application's resources ("resources/CorviTools/ffmpeg/<name>").
std::string bundled_media_program(std::string_view name);

// The text unchanged when it has at most `max_chars` characters; else its
// first half and last half around "[... n characters omitted ...]".
std::string head_tail_chars(std::string_view text, std::size_t max_chars);

}  // namespace process_util
