/*
 * Replaces files as a whole and hashes files as a stream. A write fills a randomly named file in
 * the target's own folder, flushes it, fixes its mode, renames it over the target and then flushes
 * the folder, with leftovers of earlier writes cleared on the way. A failure up to the rename
 * leaves the target's old content in place; a later one is reported although the new content is
 * already there. Nothing is shared between calls except the folder on disk.
 */
#include "files/private_files.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/crypto.h"
#include "common/fd_io.h"
#include "common/unique_fd.h"
#include "common/wait_guard.h"
#include "files/path_safety.h"

namespace fs = std::filesystem;

namespace private_files {

using path_safety::display_path;

namespace {

// The folder the target's name lives in; none for a root or a bare relative name.
std::optional<fs::path> parent_folder(const fs::path& target) {
  // "/a/b/" names b, as "/a/b" does.
  const fs::path named = target.has_filename() ? target : target.parent_path();
  // "/" has no relative part and "name" has no parent, so both give none; "/a" gives "/".
  if (!named.has_relative_path() || !named.has_parent_path()) return std::nullopt;
  return named.parent_path();
}

// Exclusively creates ".tmp" + six random characters in `folder`, drawing
// another name while the name is taken.
Result<std::pair<fs::path, int>> create_temp_file(const fs::path& folder) {
  // Only a taken name leads to another draw, and the 64th one in a row fails; every other error
  // fails at once.
  constexpr int kAttempts = 64;
  for (int attempt = 0;; ++attempt) {
    CORVI_TRY(suffix, crypto::random_alphanumeric(6));
    fs::path path = folder / (".tmp" + suffix);
    // O_EXCL fails on whatever already bears the name, a link included, and the mode keeps other
    // users out from the first moment. The descriptor is returned raw, so the caller has to take
    // ownership of it.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return std::pair{std::move(path), fd};
    if (errno != EEXIST || attempt + 1 == kAttempts) {
      return failf("failed to create private temp file in {}: {}", display_path(folder), errno_text());
    }
  }
}

// Flushing a file does not cover its entry in the folder, so without this a power cut could undo a
// finished rename.
Status sync_folder(const fs::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) {
    return failf("failed to flush private data directory {}: {}", display_path(folder), errno_text());
  }
  return {};
}

// A write holds its temporary file for moments; one older than this was left
// by a write a kill or a power cut interrupted.
constexpr auto kStaleTemp = std::chrono::minutes(10);

// Must match the names create_temp_file draws, four characters of ".tmp" and six random ones, or
// leftovers would no longer be recognised.
bool is_temp_name(std::string_view name) {
  return name.size() == 10 && name.starts_with(".tmp") && std::ranges::all_of(name.substr(4), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
         });
}

// Removes the temporary files interrupted writes left in `folder`; a failure
// only leaves them for the next write.
void remove_stale_temp_files(const fs::path& folder) {
  std::error_code error;
  // Younger files are spared because another write may still be filling them.
  const auto cutoff = fs::file_time_type::clock::now() - kStaleTemp;
  fs::directory_iterator it(folder, error);
  for (const fs::directory_iterator end; !error && it != end; it.increment(error)) {
    if (!is_temp_name(it->path().filename().native()) || !it->is_regular_file(error)) continue;
    // is_regular_file follows links, so the entry's own type is tested as well: a link to a
    // regular file is not removed.
    if (it->symlink_status(error).type() != fs::file_type::regular) continue;
    if (const auto written = fs::last_write_time(it->path(), error); !error && written < cutoff)
      fs::remove(it->path(), error);
    error.clear();
  }
}

}  // namespace

Status atomic_write_private_file(const fs::path& target, std::string_view bytes) {
  wait_guard::blocking_call("a private file write");
  CORVI_TRY_STATUS(with_context(path_safety::reject_nul(target), "failed to write private file"));
  const std::optional<fs::path> parent = parent_folder(target);
  if (!parent) return failf("cannot atomically write path without parent: {}", display_path(target));

  std::error_code error;
  fs::create_directories(*parent, error);
  if (error)
    return failf("failed to create private data directory {}: {}", display_path(*parent), error.message());
  // This applies to a folder that existed before too, so a target belongs only in a folder that
  // other users need not enter. Parents further up that were just created keep their default mode.
  if (::chmod(parent->c_str(), 0700) != 0) {
    return failf("failed to restrict directory permissions for {}: {}", display_path(*parent), errno_text());
  }

  CORVI_TRY(created, create_temp_file(*parent));
  const fs::path temp_path = std::move(created.first);
  UniqueFd temp(created.second);

  // Until the rename succeeds the temporary file is ours to remove.
  auto discard = [&](std::string message) {
    // The caller has already built the message, so closing and unlinking cannot disturb the errno
    // text in it.
    temp.reset();
    ::unlink(temp_path.c_str());
    return fail(std::move(message));
  };
  Status written = fd_io::write_all(temp.get(), bytes);
  // The content has to reach the disk before the rename, or a power cut could leave the target's
  // name on an incomplete file.
  if (written && ::fsync(temp.get()) != 0) written = fail(errno_text());
  if (!written) {
    return discard(
        fmt::format("failed to write private temp file {}: {}", display_path(temp_path), written.error()));
  }
  // The mode given to open is reduced by the umask; fchmod sets exactly 0600.
  if (::fchmod(temp.get(), 0600) != 0) {
    return discard(
        fmt::format("failed to restrict permissions for {}: {}", display_path(temp_path), errno_text()));
  }
  // The temporary file is in the target's folder because rename cannot cross file systems. After
  // success its name is gone, so discard must not be used below.
  if (::rename(temp_path.c_str(), target.c_str()) != 0) {
    return discard(fmt::format("failed to move private temp file into place {}: {}", display_path(target),
                               errno_text()));
  }
  temp.reset();

  CORVI_TRY_STATUS(restrict_current_user_file_permissions(target));
  remove_stale_temp_files(*parent);
  return sync_folder(*parent);
}

// chmod follows links, so for a link the mode of the file it points to changes.
Status restrict_current_user_file_permissions(const fs::path& path) {
  wait_guard::blocking_call("a file mode change");
  CORVI_TRY_STATUS(with_context(path_safety::reject_nul(path), "failed to restrict permissions"));
  if (::chmod(path.c_str(), 0600) != 0) {
    return failf("failed to restrict permissions for {}: {}", display_path(path), errno_text());
  }
  return {};
}

Result<FileHash> hash_file_sha256(const fs::path& path) {
  wait_guard::blocking_call("a file read");
  CORVI_TRY_STATUS(with_context(path_safety::reject_nul(path), "failed to open attachment"));
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return failf("failed to open attachment: {}", errno_text());
  crypto::Sha256 sha;
  // The size is counted from the bytes hashed, not asked of the file system, so both results
  // describe the same content even if the file changes meanwhile.
  std::uint64_t total = 0;
  std::vector<std::uint8_t> buffer(std::size_t{128} * 1024);
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0) {
      // A read interrupted by a signal has delivered nothing, so repeating it neither skips nor
      // doubles bytes.
      if (errno == EINTR) continue;
      return failf("failed to read attachment: {}", errno_text());
    }
    if (got == 0) break;
    sha.update(buffer.data(), static_cast<std::size_t>(got));
    total += static_cast<std::uint64_t>(got);
  }
  return FileHash{sha.finish_hex(), total};
}

}  // namespace private_files
