#pragma once
// Whole writes, bounded whole reads and bounded lines on a file descriptor,
// each retrying after a signal.

#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <expected>
#include <limits>
#include <string>
#include <string_view>

#include "common/result.h"

namespace fd_io {

// Puts `fd` in non-blocking mode; fails with the system's text.
Status set_nonblocking(int fd);

// Milliseconds until `deadline` for poll(), rounded up so a poll never wakes
// just before it; 0 once it has passed.
int poll_timeout(std::chrono::steady_clock::time_point deadline);

// Writes every byte, going on after short writes; fails with the system's text.
Status write_all(int fd, std::string_view bytes);

// The same for callers that name or classify the error: 0 once every byte is
// written, else the failed write's error number.
int write_all_errno(int fd, std::string_view bytes);

// Reads to the end of input. More than `max_bytes` fails with
// "input is larger than <max_bytes> bytes"; a read error with the system's text.
Result<std::string> read_all(int fd, std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// The error a LineReader gives once its wake descriptor is readable.
inline constexpr int kWoken = ECANCELED;

// Buffered reading of bounded lines through one reused buffer. Errors are the
// read's error number, so callers can name or classify them. With a `wake`
// descriptor (an eventfd), each wait for input also watches it: once it is
// readable, reads fail with kWoken, so an owner can end a reader that a pipe
// held open elsewhere would otherwise keep waiting.
class LineReader {
 public:
  explicit LineReader(int fd, int wake = -1) : fd_(fd), wake_(wake) {}

  // The next line into `line`, its line feed included: true when a line was
  // read, false at the end of input with nothing left. A line is cut at `max`
  // bytes: then `line` holds `max` bytes without a line feed, and the rest of
  // it is the next read's (or skip_line's).
  std::expected<bool, int> read_line(std::string& line, std::size_t max);

  // Waits until a line may be read: true at once when one is buffered, else
  // once input (or the wake) is readable; false when `deadline` passes first.
  std::expected<bool, int> wait(std::chrono::steady_clock::time_point deadline);

  // Drops input up to and including the next line feed.
  std::expected<void, int> skip_line();

 private:
  // Refills an empty buffer; false at the end of input.
  std::expected<bool, int> fill();

  int fd_;
  int wake_;
  std::array<char, 8192> buffer_{};
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

}  // namespace fd_io
