/*
 * Checks whole reads and writes, bounded line reading and the wake-up of a blocked reader, all
 * over pipes. Closing the write end is what gives a reader its end of input, so the tests that
 * read to the end reset it first.
 */
#include "common/fd_io.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "support/pipe.h"

namespace {

using test_support::Pipe;

TEST(FdIo, WritesAndReadsWholeInputWithinItsBound) {
  Pipe pipe;
  const std::string big(200'000, 'x');  // larger than a pipe's buffer
  // A write larger than the pipe's buffer blocks until someone reads, so it needs a thread of its
  // own.
  std::thread writer([&] {
    EXPECT_TRUE(fd_io::write_all(pipe.write.get(), big));
    pipe.write.reset();
  });
  // The bound equals the input's size, which must still be accepted; below, ten bytes against a
  // bound of nine fail.
  const auto read = fd_io::read_all(pipe.read.get(), big.size());
  writer.join();
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, big);

  Pipe small;
  ASSERT_TRUE(fd_io::write_all(small.write.get(), "0123456789"));
  small.write.reset();
  EXPECT_EQ(fd_io::read_all(small.read.get(), 9).error(), "input is larger than 9 bytes");
  EXPECT_FALSE(fd_io::write_all(-1, "x"));
}

TEST(FdIo, ReadsBoundedLinesAndSkipsTheRestOfALongOne) {
  Pipe pipe;
  ASSERT_TRUE(fd_io::write_all(pipe.write.get(), "one\n0123456789 long\nlast"));
  pipe.write.reset();
  fd_io::LineReader reader(pipe.read.get());
  std::string line;
  std::vector<std::string> lines;
  for (;;) {
    // The bound counts the newline: "one\n" takes 4 of the 8 bytes, while the long line is cut to
    // "01234567" and its rest skipped.
    const auto read = reader.read_line(line, 8);
    ASSERT_TRUE(read);
    // A false value, as opposed to an error, is the end of input.
    if (!*read) break;
    lines.push_back(line);
    if (line.size() == 8 && line.back() != '\n') {
      ASSERT_TRUE(reader.skip_line());
    }
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"one\n", "01234567", "last"}));
}

// A reader whose wake descriptor is readable stops reading, even with input
// waiting or the writer's end still open.
TEST(FdIo, AWokenLineReaderStopsReading) {
  Pipe pipe;
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
  fd_io::LineReader reader(pipe.read.get(), wake.get());
  std::string line;
  ASSERT_TRUE(fd_io::write_all(pipe.write.get(), "one\ntwo\n"));
  EXPECT_EQ(reader.read_line(line, 64), true);
  EXPECT_EQ(line, "one\n");
  std::thread waker([&] {
    // An eventfd takes an 8-byte count and stays readable until it is read, which nothing here
    // does.
    const std::uint64_t one = 1;
    EXPECT_EQ(::write(wake.get(), &one, sizeof one), 8);
  });
  EXPECT_EQ(reader.read_line(line, 64), true);  // already in the buffer
  // The pipe is empty and its write end open, so only the wake descriptor can end this read.
  EXPECT_EQ(reader.read_line(line, 64), std::unexpected(fd_io::kWoken));
  waker.join();
  ASSERT_TRUE(fd_io::write_all(pipe.write.get(), "three\n"));
  EXPECT_EQ(reader.read_line(line, 64), std::unexpected(fd_io::kWoken));
  EXPECT_EQ(reader.skip_line(), std::unexpected(fd_io::kWoken));
}

}  // namespace
