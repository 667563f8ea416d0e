#include "storage/storage_files.h"

#include <fcntl.h>
#include <sys/stat.h>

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

bool is_link(const fs::path& path) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(path, ec));
}

bool metadata_readable(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  return !ec;
}

Status create_private_directories(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return {};
  if (path.has_parent_path() && path.parent_path() != path)
    CORVI_TRY_STATUS(create_private_directories(path.parent_path()));
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_text());
  if (!fs::is_directory(path, ec)) return fail(errno_text(ENOTDIR));
  return {};
}

Status write_private_file(const fs::path& path, std::span<const char> content) {
  const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(errno_text());
  // An existing file keeps its mode through O_TRUNC.
  if (::fchmod(fd.get(), 0600) != 0) return fail(errno_text());
  return fd_io::write_all(fd.get(), std::string_view(content.data(), content.size()));
}

}  // namespace storage_files
