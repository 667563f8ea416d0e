/*
 * Checks output capture in three layers: CapturedStream keeps the start and end of a byte stream,
 * head_tail_chars shortens text by characters, and run_captured runs a real child with both
 * streams captured. The child tests use /bin/sh scripts and cover a normal exit, the deadline,
 * cancelling before and during the run, a pipe held open by a background process and a failed
 * start. Elapsed time is checked with a wide margin to show that a wait was cut short.
 */
#include "common/process_util.h"

#include <signal.h>

#include <gtest/gtest.h>
#include <thread>

#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using process_util::CapturedStream;
using process_util::head_tail_chars;
using process_util::run_captured;

// The head fills first and the rest goes to the tail, which may grow to twice its limit before it
// is cut back. With limits 4 and 2, the tail reaches "456789", six bytes against four, and is cut
// to "89". The text conversion trims to the limit itself, so 10 - 4 - 4 = 2 bytes count as omitted
// in the first row.
TEST(CapturedStream, KeepsHeadAndTailAndCountsTheRest) {
  const std::string ten = "0123456789";
  struct Case {
    std::size_t head_limit, tail_limit;
    std::vector<std::string> chunks;
    std::string head, tail, text;
  };
  const Case cases[] = {
      // Not trimmed yet: six bytes are not more than twice the limit.
      {4, 4, {ten}, "0123", "456789", "0123\n[... 2 bytes omitted ...]\n6789"},
      {4, 4, {"01234567"}, "0123", "4567", "01234567"},
      {10, 4, {ten}, ten, "", ten},
      {4, 2, {"01", "2345", "6789"}, "0123", "89", "0123\n[... 4 bytes omitted ...]\n89"},
      {3, 0, {ten}, "012", "", "012\n[... 7 bytes omitted ...]\n"},
      // A character cut at the head's end survives when nothing is omitted...
      {1, 4, {"\xC3\xA9!"}, "\xC3", "\xA9!", "\xC3\xA9!"},
      // ...and becomes replacement characters when a marker separates the parts.
      {1, 1, {"\xC3\xA9!"}, "\xC3", "\xA9!", "\xEF\xBF\xBD\n[... 1 bytes omitted ...]\n!"},
  };
  for (const Case& c : cases) {
    CapturedStream stream{.head_limit = c.head_limit, .tail_limit = c.tail_limit};
    std::uint64_t total = 0;
    for (const std::string& chunk : c.chunks) {
      stream.push(chunk);
      total += chunk.size();
    }
    SCOPED_TRACE(c.text);
    EXPECT_EQ(stream.head, c.head);
    EXPECT_EQ(stream.tail, c.tail);
    EXPECT_EQ(stream.total_bytes, total);
    EXPECT_EQ(stream.to_text_lossy(), c.text);
  }
}

// An odd limit gives the extra character to the end: 5 keeps two and three. The marker isn't
// counted in the limit, so the result can be longer than the input.
TEST(HeadTailChars, KeepsMaxCharsAroundAMarker) {
  EXPECT_EQ(head_tail_chars("abcdefg", 5), "ab\n\n[... 2 characters omitted ...]\n\nefg");
  EXPECT_EQ(head_tail_chars("abcde", 5), "abcde");
  EXPECT_EQ(head_tail_chars("abcdef", 4), "ab\n\n[... 2 characters omitted ...]\n\nef");
  // Characters, not bytes.
  std::string wide;
  for (int i = 0; i < 2000; ++i)
    wide += "é";
  EXPECT_EQ(head_tail_chars(wide, 2000), wide);
  EXPECT_EQ(head_tail_chars("ééé粒子", 2), "é\n\n[... 3 characters omitted ...]\n\n子");
}

subprocess::Options shell(std::string script) {
  return {.argv = {"/bin/sh", "-c", std::move(script)}};
}

TEST(RunCaptured, CapturesAnExitedChild) {
  // A tail limit of 0 keeps only the head, so the text ends after the marker: 20000 - 8192 = 11808
  // bytes omitted. A nonzero exit is an outcome, not an error.
  auto outcome = run_captured(shell("head -c 20000 /dev/zero | tr '\\0' a; echo oops >&2; exit 3"), 30s,
                              std::nullopt, 8192, 0);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->status, subprocess::ExitStatus::exited(3));
  EXPECT_FALSE(outcome->timed_out);
  EXPECT_FALSE(outcome->cancelled);
  EXPECT_EQ(outcome->stdout_capture.total_bytes, 20000u);
  EXPECT_EQ(outcome->stdout_capture.to_text_lossy(),
            std::string(8192, 'a') + "\n[... 11808 bytes omitted ...]\n");
  EXPECT_EQ(outcome->stderr_capture.to_text_lossy(), "oops\n");
}

TEST(RunCaptured, KillsTheGroupAtTheDeadlineOrOnCancel) {
  const auto before = std::chrono::steady_clock::now();
  // The deadline is far shorter than the sleep; finishing within 20 seconds shows the child was
  // killed, not waited for.
  auto late = run_captured(shell("echo started; sleep 30"), 2s, std::nullopt, 64, 64);
  ASSERT_TRUE(late) << late.error();
  EXPECT_TRUE(late->timed_out);
  EXPECT_FALSE(late->cancelled);
  EXPECT_EQ(late->status, subprocess::ExitStatus::killed(SIGKILL));
  EXPECT_EQ(late->stdout_capture.to_text_lossy(), "started\n");  // what came before the kill
  EXPECT_LT(std::chrono::steady_clock::now() - before, 20s);

  // Cancelled once the child is surely running.
  const test_support::TempDir dir;
  const auto running = dir / "running";
  CancelToken cancel;
  std::jthread canceller([&] {
    // The wait is bounded, so a child that never creates the file can't hang the cancelling
    // thread.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!std::filesystem::exists(running) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(5ms);
    cancel.cancel();
  });
  // The deadline outlasts the sleep, so the kill can only come from the token.
  auto stopped = run_captured(shell("touch '" + running.string() + "'; sleep 30"), 60s, cancel, 64, 64);
  canceller.join();
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_TRUE(stopped->cancelled);
  EXPECT_FALSE(stopped->timed_out);
  EXPECT_EQ(stopped->status, subprocess::ExitStatus::killed(SIGKILL));

  // A token cancelled beforehand means no child starts: there is no exit status and the script's
  // file doesn't appear.
  CancelToken already;
  already.cancel();
  auto never = run_captured(shell("touch '" + (dir / "ran").string() + "'"), 60s, already, 64, 64);
  ASSERT_TRUE(never);
  EXPECT_TRUE(never->cancelled);
  EXPECT_FALSE(never->status);
  EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
}

TEST(RunCaptured, StopsWaitingForABackgroundChildHoldingThePipe) {
  const auto before = std::chrono::steady_clock::now();
  // The shell exits at once, but the background sleep inherits its standard output, so the pipe
  // doesn't reach its end. The drain wait bounds reading after the exit, and "hi" is still
  // captured.
  auto outcome = run_captured(shell("sleep 30 & echo hi"), 30s, std::nullopt, 64, 64, {.drain_wait = 100ms});
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->status, subprocess::ExitStatus::exited(0));
  EXPECT_FALSE(outcome->timed_out);
  EXPECT_EQ(outcome->stdout_capture.to_text_lossy(), "hi\n");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 20s);
}

TEST(RunCaptured, ReportsAProgramThatCannotStart) {
  const test_support::TempDir dir;
  // A program that can't be started is an error of the call itself, with no outcome to inspect.
  auto outcome = run_captured({.argv = {(dir / "missing").string()}}, 1s, std::nullopt, 64, 64);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "failed to start process: No such file or directory");
}

}  // namespace
