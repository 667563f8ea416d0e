/*
 * Loops over read, write and poll that start again after EINTR and hand other errors back as a
 * number or as text. LineReader keeps its unread input in buffer_ between pos_ and len_. read_line
 * and skip_line consume from there and call fill only once the two meet, because fill overwrites
 * the buffer from its start.
 */
#include "common/fd_io.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "common/wait_guard.h"

namespace fd_io {

Status set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  // F_SETFL replaces the status flags as a whole, so the current ones are read first and kept.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail(errno_text());
  return {};
}

int poll_timeout(std::chrono::steady_clock::time_point deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  // With 0.3 ms left this gives 1; rounding down would give 0 and make a waiting caller spin until
  // the deadline.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<std::int64_t>(ms, INT_MAX));
}

int write_all_errno(int fd, std::string_view bytes) {
  wait_guard::blocking_call("a file write");
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

Status write_all(int fd, std::string_view bytes) {
  if (const int error = write_all_errno(fd, bytes); error != 0) return fail(errno_text(error));
  return {};
}

Result<std::string> read_all(int fd, std::size_t max_bytes) {
  wait_guard::blocking_call("a file read");
  std::string out;
  std::array<char, 65536> chunk;
  for (;;) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text());
    }
    if (got == 0) return out;
    const auto size = static_cast<std::size_t>(got);
    // `out` never grows past max_bytes, so the subtraction cannot wrap, while adding the sizes
    // could overflow under the default limit.
    if (size > max_bytes - out.size()) return failf("input is larger than {} bytes", max_bytes);
    out.append(chunk.data(), size);
  }
}

std::expected<bool, int> LineReader::fill() {
  if (wake_ >= 0) {
    // The wake is checked first: input that keeps coming does not hold off an owner's stop.
    std::array<pollfd, 2> fds = {pollfd{wake_, POLLIN, 0}, pollfd{fd_, POLLIN, 0}};
    while (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno != EINTR) return std::unexpected(errno);
    }
    // An error or hang-up on the wake descriptor counts as a wake too.
    if (fds[0].revents != 0) return std::unexpected(kWoken);
  }
  for (;;) {
    const ssize_t got = ::read(fd_, buffer_.data(), buffer_.size());
    if (got >= 0) {
      pos_ = 0;
      len_ = static_cast<std::size_t>(got);
      return got > 0;
    }
    if (errno != EINTR) return std::unexpected(errno);
  }
}

std::expected<bool, int> LineReader::read_line(std::string& line, std::size_t max) {
  line.clear();
  while (line.size() < max) {
    if (pos_ == len_) {
      auto filled = fill();
      if (!filled) return std::unexpected(filled.error());
      // A last line without a line feed is still delivered; the call after it reports the end.
      if (!*filled) return !line.empty();
    }
    // With max 10, 8 bytes in `line` and 5 buffered, room is 2: the other 3 stay for the next
    // call.
    const std::size_t room = std::min(len_ - pos_, max - line.size());
    const char* start = buffer_.data() + pos_;
    const char* end = static_cast<const char*>(std::memchr(start, '\n', room));
    const std::size_t taken = end == nullptr ? room : static_cast<std::size_t>(end - start) + 1;
    line.append(start, taken);
    pos_ += taken;
    if (end != nullptr) return true;
  }
  return true;
}

std::expected<bool, int> LineReader::wait(std::chrono::steady_clock::time_point deadline) {
  // An unended piece in the buffer does not count, so true after the poll may mean only part of a
  // line, and read_line can still block.
  if (std::memchr(buffer_.data() + pos_, '\n', len_ - pos_) != nullptr) return true;
  std::array<pollfd, 2> fds = {pollfd{fd_, POLLIN, 0}, pollfd{wake_, POLLIN, 0}};
  const nfds_t count = wake_ >= 0 ? 2 : 1;
  for (;;) {
    // The timeout is worked out again on each retry, so signals do not push the deadline back.
    const int ready = ::poll(fds.data(), count, poll_timeout(deadline));
    if (ready >= 0) return ready > 0;
    if (errno != EINTR) return std::unexpected(errno);
  }
}

std::expected<void, int> LineReader::skip_line() {
  for (;;) {
    if (pos_ == len_) {
      auto filled = fill();
      if (!filled) return std::unexpected(filled.error());
      if (!*filled) return {};
    }
    const char* start = buffer_.data() + pos_;
    const char* end = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
    if (end != nullptr) {
      pos_ += static_cast<std::size_t>(end - start) + 1;
      return {};
    }
    // No line feed here, so the whole buffer is dropped and the next round refills it.
    pos_ = len_;
  }
}

}  // namespace fd_io
