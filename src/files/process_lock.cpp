/*
 * Takes flock locks on a lock file that is opened anew for each Lock, so two Locks within one
 * process exclude each other just as those of two processes do.
 */
#include "files/process_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace process_lock {
namespace {

UniqueFd open_lock_file(const std::filesystem::path& file) {
  return UniqueFd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
}

int operation(Mode mode) {
  return mode == Mode::Shared ? LOCK_SH : LOCK_EX;
}

}  // namespace

Lock Lock::hold(const std::filesystem::path& file, Mode mode) {
  UniqueFd fd = open_lock_file(file);
  if (fd) {
    // A signal can end the wait early; it then starts again.
    while (::flock(fd.get(), operation(mode)) != 0 && errno == EINTR) {
    }
  }
  return Lock(std::move(fd));
}

std::optional<Lock> Lock::try_hold(const std::filesystem::path& file, Mode mode) {
  UniqueFd fd = open_lock_file(file);
  // EWOULDBLOCK means that another holder has the lock.
  if (fd && ::flock(fd.get(), operation(mode) | LOCK_NB) != 0 && errno == EWOULDBLOCK) return std::nullopt;
  return Lock(std::move(fd));
}

}  // namespace process_lock
