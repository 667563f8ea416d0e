/*
 * Checks the two functions that print a page's log lines to standard error, one for renderer
 * errors and diagnostics and one for turn timings. Tests capture the stream around the calls and
 * compare it byte for byte. They cover which lines are let through, what is redacted or escaped on
 * the way, and that lines from several threads stay whole.
 */
#include "storage/renderer_log.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace renderer_log {
namespace {

// Counts units, not bytes, so a unit of several bytes gives a text whose characters and bytes
// differ in number.
std::string repeat(std::string_view unit, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i)
    out += unit;
  return out;
}

TEST(RendererLog, PrintsOnlyPrefixedSingleLinesOfAtMost500Characters) {
  const std::string error = "CORVI_RENDERER_ERROR ";
  const std::string perf = "CORVI_PERF_TURN ";
  // The limit includes the prefix: the error prefix has 21 characters, so 479 more are accepted
  // and 480 are not. It counts characters, so 16 of prefix and 484 two-byte ones pass although
  // they take 984 bytes. The space after the prefix is required, and a line break is refused even
  // at the end.
  const struct {
    std::string line;
    bool renderer_ok;
    bool perf_ok;
  } cases[] = {
      {error + R"({"source":"window"})", true, false},
      {"CORVI_RENDERER_DIAG ", true, false},
      {perf + "turn=1 ms=20", false, true},
      {"CORVI_RENDERER_ERROR", false, false},
      {"CORVI_RENDERER_ERRORx", false, false},
      {"corvi_renderer_error x", false, false},
      {" CORVI_PERF_TURN x", false, false},
      {error + repeat("a", 500 - error.size()), true, false},
      {error + repeat("a", 501 - error.size()), false, false},
      {perf + repeat("\u00e9", 500 - perf.size()), false, true},  // 500 characters, more bytes
      {perf + repeat("\u4e2d", 501 - perf.size()), false, false},
      {error + "x\n", false, false},
      {perf + "a\rb", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 40));
    testing::internal::CaptureStderr();
    // Both functions get each line, so a line meant for one also shows that the other refuses it.
    const Status renderer = renderer_log_error(c.line);
    const Status turn = perf_log_turn(c.line);
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(renderer.has_value(), c.renderer_ok);
    EXPECT_EQ(turn.has_value(), c.perf_ok);
    if (!renderer) {
      EXPECT_EQ(renderer.error(), "Invalid renderer error log");
    }
    if (!turn) {
      EXPECT_EQ(turn.error(), "Invalid turn performance log");
    }
    // An accepted line is printed once with a newline added, and a refused one prints nothing.
    EXPECT_EQ(printed, c.renderer_ok || c.perf_ok ? c.line + "\n" : "");
  }
}

// The page's lines pass the same redaction and escaping as the process's own.
TEST(RendererLog, LinesAreRedactedAndEscaped) {
  // Names and surrounding text stay readable and only the secret value is replaced. Control
  // characters come out as visible escapes, so a line cannot drive the terminal that shows it.
  const std::pair<std::string_view, std::string_view> shapes[] = {
      {"auth Bearer abc.def", "auth Bearer [REDACTED]"},
      {R"({"refreshTokens":["r1"]})", R"({"refreshTokens":[REDACTED]})"},
      {"url https://u:p@h/?sig=s1", "url https://[REDACTED]@h/?sig=[REDACTED]"},
      {"jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln", "jwt [REDACTED]"},
      {"red \x1b[31m", "red \\x1b[31m"},
      {"bell \x07 csi \u009b2J", "bell \\x07 csi \\u009b2J"},
  };
  const auto printed = [](Status (*write)(std::string_view), const std::string& line) {
    testing::internal::CaptureStderr();
    EXPECT_TRUE(write(line));
    return testing::internal::GetCapturedStderr();
  };
  for (const auto& [shape, expected] : shapes) {
    for (const auto& [prefix, write] : {std::pair{"CORVI_RENDERER_ERROR ", &renderer_log_error},
                                        std::pair{"CORVI_RENDERER_DIAG ", &renderer_log_error},
                                        std::pair{"CORVI_PERF_TURN ", &perf_log_turn}}) {
      EXPECT_EQ(printed(write, prefix + std::string(shape)), prefix + std::string(expected) + "\n") << shape;
    }
  }
}

TEST(RendererLog, ConcurrentLinesNeverMix) {
  // 420 characters, within the limit of 500, so each call has to succeed.
  const std::string line = "CORVI_RENDERER_DIAG " + repeat("x", 400);
  testing::internal::CaptureStderr();
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&] {
      for (int k = 0; k < 50; ++k)
        ASSERT_TRUE(renderer_log_error(line));
    });
  }
  for (auto& writer : writers)
    writer.join();
  const std::string printed = testing::internal::GetCapturedStderr();
  // Eight threads print 50 lines each, 400 in all. The lines are identical, so the order of the
  // threads does not matter, but a line broken into by another would change the text.
  EXPECT_EQ(printed, repeat(line + "\n", 400));
}

}  // namespace
}  // namespace renderer_log
