/*
 * Small helpers for reading and testing files that hand system errors back as texts or as false.
 * read_file opens a path and passes the descriptor to read_open_file, which checks the type on the
 * open file itself, so the path cannot be swapped between check and read.
 */
#include "core_tools_cli/cli_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/fd_io.h"
#include "common/text.h"
#include "common/unique_fd.h"

namespace cli_files {

// A C string ends at its first NUL, so a system call would see a shorter path.
Status reject_nul(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return fail("the path holds a NUL byte");
  return {};
}

Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // O_NONBLOCK keeps a FIFO without a writer from blocking the open.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return fail(errno_text(errno));
  return read_open_file(fd.get(), max_bytes);
}

Result<std::string> read_open_file(int fd, std::size_t max_bytes) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(errno_text(errno));
  if (S_ISDIR(info.st_mode)) return fail(errno_text(EISDIR));
  if (!S_ISREG(info.st_mode)) return fail("not a regular file");
  return fd_io::read_all(fd, max_bytes);
}

bool exists(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

bool is_directory(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_directory(path, error);
}

std::string path_text(const std::filesystem::path& path) {
  return text::decode_lossy(path.native());
}

}  // namespace cli_files
