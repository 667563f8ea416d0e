/*
 * Runs one external program through subprocess::run and reshapes the answer into a ProcessOutcome,
 * and cuts long texts down to a head and a tail. A timeout or cancellation that the run reports
 * comes back as a flag on a successful outcome, so a caller has to look at the flags and the
 * status as well as at the error.
 */
#include "common/process_util.h"

#include <algorithm>

#include "common/text.h"

namespace process_util {

Result<ProcessOutcome> run_captured(subprocess::Options command, std::chrono::steady_clock::duration timeout,
                                    std::optional<CancelToken> cancel, std::size_t head_limit,
                                    std::size_t tail_limit, const CaptureConfig& config) {
  ProcessOutcome outcome;
  // The limits are set before the early return, so a run that never started still reports them,
  // with empty streams.
  outcome.stdout_capture = {.head_limit = head_limit, .tail_limit = tail_limit};
  outcome.stderr_capture = outcome.stdout_capture;
  // A run cancelled before it began never starts the program.
  if (cancel && cancel->is_cancelled()) {
    outcome.cancelled = true;
    return outcome;
  }
  command.in = subprocess::Stdio::Null;
  command.new_process_group = true;
  // The timeout is rounded up to whole milliseconds: 1500 microseconds become 2 ms, and a positive
  // limit below 1 ms does not turn into 0.
  auto ran = subprocess::run(command, {.timeout = std::chrono::ceil<std::chrono::milliseconds>(timeout),
                                       .cancel = std::move(cancel),
                                       .max_output_bytes = head_limit,
                                       .tail_output_bytes = tail_limit,
                                       .drain_grace = config.drain_wait});
  if (!ran) {
    if (!ran.error().started) return failf("failed to start process: {}", ran.error().cause);
    return fail(ran.error().message());
  }
  const auto captured = [&](std::string& head, std::string& tail, std::uint64_t total) {
    return CapturedStream{std::move(head), std::move(tail), total, head_limit, tail_limit};
  };
  outcome.stdout_capture = captured(ran->out, ran->out_tail, ran->out_bytes);
  outcome.stderr_capture = captured(ran->err, ran->err_tail, ran->err_bytes);
  outcome.status = ran->status;
  outcome.timed_out = ran->timed_out;
  outcome.cancelled = ran->cancelled;
  return outcome;
}

std::string bundled_media_program(std::string_view name) {
  return fmt::format("resources/CorviTools/ffmpeg/{}", name);
}

std::string head_tail_chars(std::string_view text, std::size_t max_chars) {
  const std::size_t count = text::char_count(text);
  if (count <= max_chars) return std::string(text);
  const std::size_t head_chars = max_chars / 2;
  const std::size_t tail_chars = max_chars - head_chars;
  const std::string_view head = text::first_chars(text, head_chars);
  // With 12 characters and a maximum of 5, the head is 2, the tail skips 9 to keep 3, and 7 are
  // reported as omitted.
  const std::string_view tail = text.substr(text::first_chars(text, count - tail_chars).size());
  return fmt::format("{}\n\n[... {} characters omitted ...]\n\n{}", head, count - max_chars, tail);
}

}  // namespace process_util
