#include "storage/storage_files.h"

#include <fcntl.h>

#include "common/fd_io.h"
#include "common/unique_fd.h"

namespace storage_files {

namespace fs = std::filesystem;

Result<std::string> read_whole_file(const fs::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(errno_text());
  return fd_io::read_all(fd.get());
}

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

bool metadata_readable(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  return !ec;
}

}  // namespace storage_files
