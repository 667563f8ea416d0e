/*
 * Appends bytes to a file in one open, write and close sequence, and reports a failed step as a
 * value instead of throwing. That value holds either an errno number or a refusal text, and a zero
 * number is what marks a refusal. Whoever receives it can ask for a fixed short word, which the
 * one-line notice uses, or for the full text with the system's description.
 */
#include "harness/harness_diagnostics.h"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/fd_io.h"
#include "common/log.h"
#include "common/result.h"
#include "common/unique_fd.h"
#include "common/wait_guard.h"

namespace harness_diagnostics {

Failure Failure::os(int error) {
  return {error, {}};
}

Failure Failure::refusal(std::string message) {
  return {0, std::move(message)};
}

std::string_view Failure::kind() const {
  switch (os_error) {
    case 0:
      return "Other";
    case ENOENT:
      return "NotFound";
    case EACCES:
    case EPERM:
      return "PermissionDenied";
    case EEXIST:
      return "AlreadyExists";
    case ENOTDIR:
      return "NotADirectory";
    case EISDIR:
      return "IsADirectory";
    case ENOTEMPTY:
      return "DirectoryNotEmpty";
    case EROFS:
      return "ReadOnlyFilesystem";
    case ELOOP:
      return "FilesystemLoop";
    case ENOSPC:
      return "StorageFull";
    case EDQUOT:
      return "FilesystemQuotaExceeded";
    case EFBIG:
      return "FileTooLarge";
    case ENAMETOOLONG:
      return "InvalidFilename";
    case EINVAL:
      return "InvalidInput";
    case EXDEV:
      return "CrossesDevices";
    case EBUSY:
      return "ResourceBusy";
    case EINTR:
      return "Interrupted";
    case EAGAIN:
      return "WouldBlock";
    case EPIPE:
      return "BrokenPipe";
    case ENOMEM:
      return "OutOfMemory";
    case EIO:
      return "Uncategorized";
    default:
      return "Other";
  }
}

std::string Failure::text() const {
  if (os_error == 0) return message;
  return fmt::format("{} (os error {})", errno_text(os_error), os_error);
}

std::expected<void, Failure> append_private(const std::filesystem::path& path, std::string_view bytes,
                                            bool no_follow) {
  wait_guard::blocking_call("a file append");
  // O_APPEND places each write at the current end of the file, and O_CLOEXEC keeps the descriptor
  // out of programs started by exec. O_NOFOLLOW looks at the last path component only; a link
  // there fails with ELOOP, which kind() reports as "FilesystemLoop".
  const int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0);
  UniqueFd fd(::open(path.c_str(), flags, 0600));
  if (!fd) return std::unexpected(Failure::os(errno));
  // Bytes written before an error stay in the file; nothing is rolled back.
  if (const int error = fd_io::write_all_errno(fd.get(), bytes); error != 0)
    return std::unexpected(Failure::os(error));
  // Closed by hand because close can report a delayed write error. Ownership is released first so
  // that the descriptor is not closed twice.
  if (::close(fd.release()) != 0) return std::unexpected(Failure::os(errno));
  return {};
}

void print_unavailable(std::string_view prefix, const Failure& failure) {
  // The closing parenthesis is added here, so the prefix must bring the opening one: "trace off ("
  // with ENOSPC prints "trace off (StorageFull)".
  logging::linef("{}{})", prefix, failure.kind());
}

}  // namespace harness_diagnostics
