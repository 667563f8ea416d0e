#include "core_tools_cli/cli_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "common/text.h"
#include "common/unique_fd.h"

namespace cli_files {

Result<std::string> read_to_end(int fd, std::size_t max_bytes, std::size_t expected_size) {
  constexpr std::size_t kChunk = 65536;
  // One byte past the expected end, so a file read whole needs no second buffer.
  std::string out(std::min(expected_size, max_bytes) + 1, '\0');
  std::size_t length = 0;
  while (true) {
    if (length == out.size()) out.resize(std::max(out.size() * 2, length + kChunk));
    const ssize_t n = ::read(fd, out.data() + length, out.size() - length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    if (n == 0) break;
    length += static_cast<std::size_t>(n);
    if (length > max_bytes) return failf("more than {} bytes to read", max_bytes);
  }
  out.resize(length);
  return out;
}

Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return fail(errno_text(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(errno_text(errno));
  if (S_ISDIR(info.st_mode)) return fail(errno_text(EISDIR));
  if (!S_ISREG(info.st_mode)) return fail("not a regular file");
  return read_to_end(fd.get(), max_bytes, static_cast<std::size_t>(info.st_size));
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
