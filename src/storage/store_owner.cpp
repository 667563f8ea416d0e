#include "storage/store_owner.h"

#include <cerrno>
#include <map>
#include <mutex>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "files/path_safety.h"

namespace store_owner {
namespace fs = std::filesystem;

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
  if (fd < 0) return failf("failed to open {}: {}", path_safety::display_path(file), errno_text());
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int cause = errno;
    ::close(fd);
    if (cause == EWOULDBLOCK)
      return failf("{}: another Corvi process is using the workspace store in {}; close it and try again",
                   kInUse, path_safety::display_path(folder));
    return failf("failed to lock {}: {}", path_safety::display_path(file), errno_text(cause));
  }
  held->emplace(folder, fd);
  return {};
}

}  // namespace store_owner
