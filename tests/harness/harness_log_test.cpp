/*
 * Exercises the diagnostic log by writing into a temporary directory and reading the file back. A
 * message passes through token redaction, a line bound and, when the file is nearly full, rotation
 * before it lands on disk; messages() then strips the time stamps so that the text alone is
 * compared. The drain tests send the contents of a descriptor through a line reader into the same
 * log, with a mutex supplied by the caller.
 */
#include "harness/harness_log.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/text.h"
#include "common/unique_fd.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using harness_log::HarnessLog;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

class HarnessLogTest : public ::testing::Test {
 protected:
  void SetUp() override { log.set_path(path); }

  // The messages of the log, each without its "[<ms>] " stamp.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    std::istringstream lines(read_file(path));
    for (std::string line; std::getline(lines, line);) {
      // Checked by hand: std::regex takes seconds over the test's 5 MiB lines.
      const std::size_t close = line.find("] ");
      // A stamp needs at least one digit, so close > 1 rejects "[] ", and the first non-digit
      // after the bracket must be the closing one. In "[12] x" both searches give 3. A line that
      // fails is kept whole.
      const bool stamped = line.starts_with('[') && close != std::string::npos && close > 1 &&
                           line.find_first_not_of("0123456789", 1) == close;
      EXPECT_TRUE(stamped) << line.substr(0, 80);
      out.push_back(stamped ? line.substr(close + 2) : line);
    }
    return out;
  }

  // Declared before path because members are initialised in declaration order and path is built
  // from it.
  TempDir dir;
  fs::path path = dir / "logs" / "harness-sidecar.log";
  HarnessLog log;
};

TEST_F(HarnessLogTest, WritesStampedRedactedLinesPrivately) {
  // Missing, empty and repeated tokens are ignored. An empty one would match at every position of
  // a line.
  log.remember_token("tok-123");
  log.remember_token(std::nullopt);
  log.remember_token("");
  log.remember_token("tok-123");
  EXPECT_EQ(log.tokens(), std::vector<std::string>{"tok-123"});
  log.record("sent tok-123");
  log.record("second");
  EXPECT_EQ(messages(), (std::vector<std::string>{"sent [REDACTED]", "second"}));
  struct stat entry {};
  ASSERT_EQ(::stat(path.c_str(), &entry), 0);
  EXPECT_EQ(entry.st_mode & 0777, 0600u);
}

TEST_F(HarnessLogTest, WithoutAPathReportsTheFirstFailureOnly) {
  log.set_path(std::nullopt);
  ::testing::internal::CaptureStderr();
  log.record("one");
  log.record("two");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Corvi harness: diagnostic log unavailable (Other)\n");
}

TEST_F(HarnessLogTest, CutsOverlongLinesOnACharacterBoundary) {
  log.record(std::string(6 << 20, 'a'));
  std::string line = read_file(path);
  EXPECT_EQ(line.size(), harness_log::kMaxLineBytes);
  EXPECT_TRUE(line.ends_with("a [truncated]\n"));

  fs::remove(path);
  std::string wide;
  for (int i = 0; i < (2 << 20); ++i)
    wide += "\u8a9e";  // three bytes each
  log.record(wide);
  line = read_file(path);
  EXPECT_LE(line.size(), harness_log::kMaxLineBytes);
  // The bound may fall inside a three-byte character, and dropping that partial character leaves
  // the line at most two bytes short.
  EXPECT_GE(line.size(), harness_log::kMaxLineBytes - 2);
  EXPECT_TRUE(line.ends_with(" [truncated]\n"));
  EXPECT_TRUE(text::is_valid_utf8(line));
}

TEST_F(HarnessLogTest, RotatesBeforeTheFilePassesItsBound) {
  log.record("first");
  // The 20 bytes left are too few for the next record with its stamp and line feed, so the file is
  // moved to .1, over what was there, before that record is written.
  const std::string full(harness_log::kMaxFileBytes - 20, 'f');
  write_file(path, full);
  write_file(dir / "logs" / "harness-sidecar.log.1", "replaced");
  log.record("after rotation");
  EXPECT_EQ(read_file(dir / "logs" / "harness-sidecar.log.1"), full);
  EXPECT_EQ(messages(), std::vector<std::string>{"after rotation"});
}

TEST_F(HarnessLogTest, PreviewsCountCharactersAfterRedaction) {
  std::string wide;
  for (int i = 0; i < 250; ++i)
    wide += "\u00e9";
  log.record_preview(wide, 200);
  log.remember_token("secret-token");
  // Redaction comes first: 195 characters and "[REDACTED]" make 205, and the cut to 200 leaves
  // "[REDA". Cutting first would leave "secre", which no longer matches the token and would be
  // logged.
  log.record_preview(std::string(195, 'x') + "secret-token", 200);
  const std::vector<std::string> written = messages();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(text::char_count(written[0]), 200u);
  EXPECT_EQ(written[1], std::string(195, 'x') + "[REDA");
}

TEST_F(HarnessLogTest, DrainsStandardErrorLineByLine) {
  const auto drain = [&](const std::string& input) {
    fs::remove(path);
    write_file(dir / "stderr", input);
    UniqueFd fd(::open((dir / "stderr").c_str(), O_RDONLY | O_CLOEXEC));
    std::mutex mutex;
    fd_io::LineReader reader(fd.get());
    harness_log::drain_stderr(reader, mutex, log, 7);
    return messages();
  };
  EXPECT_EQ(drain("one\r\n\nbad \xff byte\nlast"),
            (std::vector<std::string>{"pid=7 stderr: one", "pid=7 stderr: ", "pid=7 stderr: bad \uFFFD byte",
                                      "pid=7 stderr: last"}));
  // A line at the bound, line feed included, is omitted; the next is read as usual.
  const std::vector<std::string> omitted = {"pid=7 stderr: [oversized line omitted]", "pid=7 stderr: next"};
  EXPECT_EQ(drain(std::string(harness_log::kMaxLineBytes, 'o') + "\nnext\n"), omitted);
  EXPECT_EQ(drain(std::string(6 << 20, 'o') + "\nnext\n"), omitted);
  // One byte shorter is recorded (and cut to the log's own line bound).
  const std::vector<std::string> longest = drain(std::string(harness_log::kMaxLineBytes - 1, 'l') + "\n");
  ASSERT_EQ(longest.size(), 1u);
  EXPECT_TRUE(longest[0].starts_with("pid=7 stderr: lll"));
  EXPECT_TRUE(longest[0].ends_with("l [truncated]"));
}

TEST_F(HarnessLogTest, RecordsAReadFailure) {
  // A directory can be opened for reading, but read() on it fails with EISDIR, which gives a
  // dependable read error.
  UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::mutex mutex;
  fd_io::LineReader reader(folder.get());
  harness_log::drain_stderr(reader, mutex, log, 9);
  EXPECT_EQ(messages(), std::vector<std::string>{"pid=9 stderr read failed: IsADirectory"});
}

}  // namespace
