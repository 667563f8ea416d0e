/*
 * Wraps POSIX and std::filesystem calls for probing, reading, creating and replacing files, and
 * turns failed reads and writes into results carrying the system's text. The probes return a plain
 * bool and drop the error detail. Replacing a file depends on its order of steps: write a
 * temporary, flush it, then rename.
 */
#include "storage/storage_files.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
  // mkdir makes one level, so parents come first; the root is its own parent, which ends the
  // recursion.
  if (path.has_parent_path() && path.parent_path() != path)
    CORVI_TRY_STATUS(create_private_directories(path.parent_path()));
  // EEXIST may mean another process made the folder meanwhile; the check below rejects an entry
  // that is no directory.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_text());
  if (!fs::is_directory(path, ec)) return fail(errno_text(ENOTDIR));
  return {};
}

Status write_private_file(const fs::path& path, std::span<const char> content) {
  // A link stands where the file would go: refused as one open without
  // following it would be.
  if (is_link(path)) return fail(errno_text(ELOOP));
  if (!path.has_filename()) return fail(errno_text(EISDIR));
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  // The temporary shares the target's folder because rename cannot cross file systems. mkostemp
  // writes the final name into this string.
  std::string pattern = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
  const UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (!fd) return fail(errno_text());
  const fs::path temporary(pattern);
  // Until it is renamed over the target, the temporary is this write's to remove.
  auto discard = [&](int cause) {
    ::unlink(temporary.c_str());
    return fail(errno_text(cause));
  };
  // errno is passed as an argument, so the unlink in discard cannot overwrite the cause.
  if (::fchmod(fd.get(), 0600) != 0) return discard(errno);
  if (Status written = fd_io::write_all(fd.get(), std::string_view(content.data(), content.size()));
      !written) {
    ::unlink(temporary.c_str());
    return written;
  }
  if (::fsync(fd.get()) != 0) return discard(errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return discard(errno);
  return {};
}

}  // namespace storage_files
