#include "common/exit_signal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <system_error>
#include <thread>
#include <utility>

#include "common/fatal.h"

namespace process_util {
namespace {

// Written by the handler so the watcher wakes at once; -1 until the watcher
// exists.
std::atomic<int> WAKE_FD{-1};

}  // namespace

std::atomic<bool> EXIT_SIGNAL{false};

void exit_signal(int /*signal*/) noexcept {
  const int saved_errno = errno;
  EXIT_SIGNAL.exchange(true);
  if (const int fd = WAKE_FD.load(); fd >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
  }
  errno = saved_errno;
}

Status on_exit_signal(std::function<void()> action) {
  const int fd = ::eventfd(0, EFD_CLOEXEC);
  if (fd < 0) return fail(errno_text());
  WAKE_FD.store(fd);
  for (const int signal : {SIGTERM, SIGINT}) {
    if (std::signal(signal, exit_signal) == SIG_ERR) return fail(errno_text());
  }
  // The watcher lives as long as the process: an exit signal can come at any
  // time until the end.
  try {
    std::thread([action = std::move(action), fd] {
      // Sleeps in read() until a handler writes; a signal that came before
      // the watcher started has left the flag and a count behind.
      while (!EXIT_SIGNAL.load()) {
        std::uint64_t count = 0;
        if (::read(fd, &count, sizeof count) < 0 && errno != EINTR) return;
      }
      action();
    }).detach();  // lives as long as the process: see above
  } catch (const std::system_error&) {
    fatal::panic("failed to spawn thread");
  }
  return {};
}

}  // namespace process_util
