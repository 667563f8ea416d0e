#include "storage/store_owner.h"

#include <cerrno>
#include <map>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include "files/path_safety.h"

namespace store_owner {
namespace fs = std::filesystem;

namespace {

std::string in_use(const fs::path& folder) {
  return fmt::format("{}: another Corvi process is using the workspace store in {}; close it and try again",
                     kInUse, path_safety::display_path(folder));
}

// On a read-only file system nothing can be written, so there is nothing to
// own and reads go on; only a process that held the store before the file
// system turned read-only still owns it. Not kept: once the file system is
// writable again the next operation takes the lock as usual.
Status read_only_claim(const fs::path& folder, const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {};
  const bool held_elsewhere = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  if (held_elsewhere) return fail(in_use(folder));
  return {};
}

}  // namespace

Status claim(const fs::path& folder) {
  static auto* guard = new std::mutex;
  // Held until the process ends: the descriptors are never closed.
  static auto* held = new std::map<fs::path, int>;
  std::lock_guard lock(*guard);
  if (held->contains(folder)) return {};
  // Nothing to own before the folder exists; the first write makes it and
  // the next operation claims it.
  std::error_code error;
  if (!fs::is_directory(fs::symlink_status(folder, error))) return {};
  const fs::path file = folder / ".store-owner.lock";
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 && errno == EROFS) return read_only_claim(folder, file);
  if (fd < 0) return failf("failed to open {}: {}", path_safety::display_path(file), errno_text());
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int cause = errno;
    ::close(fd);
    if (cause == EWOULDBLOCK) return fail(in_use(folder));
    return failf("failed to lock {}: {}", path_safety::display_path(file), errno_text(cause));
  }
  held->emplace(folder, fd);
  return {};
}

}  // namespace store_owner
