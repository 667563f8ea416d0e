/*
 * Sizes are measured on the open descriptor rather than on the path, and read_text builds on
 * read_if_exists, turning its empty answer into an error and adding a UTF-8 check.
 */
#include "files/file_reads.h"

#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <sys/stat.h>

#include "common/fd_io.h"
#include "common/text.h"
#include "common/unique_fd.h"

namespace file_reads {

Result<std::optional<std::string>> read_if_exists(const std::filesystem::path& path, std::size_t max_bytes,
                                                  std::string_view too_large) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(errno_text());
  }
  // fstat asks the open descriptor, so a file renamed over the path cannot swap what is measured.
  // A size equal to max_bytes still passes; it is called again after a failed read to choose the
  // error.
  const auto over_bound = [&] {
    struct stat status {};
    return ::fstat(fd.get(), &status) == 0 && static_cast<std::uintmax_t>(status.st_size) > max_bytes;
  };
  if (over_bound()) return fail(std::string(too_large));
  auto bytes = fd_io::read_all(fd.get(), max_bytes);
  // The file may have grown while it was read.
  if (!bytes) return fail(over_bound() ? std::string(too_large) : std::move(bytes.error()));
  return std::optional<std::string>(std::move(*bytes));
}

Result<std::string> read_text(const std::filesystem::path& path) {
  CORVI_TRY(bytes, read_if_exists(path));
  if (!bytes) return fail(errno_text(ENOENT));
  if (!text::is_valid_utf8(*bytes)) return fail(std::string(kInvalidUtf8));
  return std::move(*bytes);
}

Result<bool> exists(const std::filesystem::path& path) {
  // lstat looks at the entry itself, so a dangling link counts as existing.
  struct stat status {};
  if (::lstat(path.c_str(), &status) == 0) return true;
  if (errno == ENOENT) return false;
  return fail(errno_text());
}

}  // namespace file_reads
