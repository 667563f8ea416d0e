/*
 * Copies a file or a folder tree without replacing what is already at the target. copy_tree checks
 * both paths for links, recurses through folders, and for each regular file either copies it or
 * compares it with the one already there. The copy stops at the first failure and keeps the files
 * finished so far; a later run over an unchanged source finds those equal and goes on past them.
 */
#include "files/copy_tree.h"

#include <array>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/crypto.h"
#include "common/fd_io.h"
#include "common/unique_fd.h"
#include "files/corvi_files.h"
#include "files/file_reads.h"
#include "files/path_safety.h"

namespace fs = std::filesystem;

namespace corvi_files {
namespace {

using path_safety::display_path;

// The content goes to a temporary file in the target's own folder, because a rename cannot cross
// file systems. That file starts as 0600, so other users cannot read it while it is partial, and
// gets its final mode only when complete: 0777 becomes 0755, 0664 becomes 0644. Up to 64 names are
// drawn.
Status copy_file(const fs::path& source, const struct stat& source_status, const fs::path& target) {
  const fs::path parent = target.parent_path();
  if (parent.empty() || parent == target) return fail("Missing target parent");
  CORVI_TRY_STATUS(mkdir(parent));

  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in) return fail(errno_text());
  fs::path temp_path;
  UniqueFd out;
  for (int attempt = 0; !out; ++attempt) {
    CORVI_TRY(suffix, crypto::random_alphanumeric(6));
    temp_path = parent / (".tmp" + suffix);
    out.reset(::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!out && (errno != EEXIST || attempt == 63)) return fail(errno_text());
  }
  // Until it has its name the temporary file is ours to remove.
  const auto discard = [&](std::string message) {
    // Callers build the message before this runs, so the close and the unlink cannot change the
    // errno it reports.
    out.reset();
    ::unlink(temp_path.c_str());
    return fail(std::move(message));
  };
  std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t count = ::read(in.get(), buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return discard(errno_text());
    if (count == 0) break;
    if (Status written = fd_io::write_all(out.get(), {buffer.data(), static_cast<std::size_t>(count)});
        !written)
      return discard(std::move(written.error()));
  }
  // Its mode as the source has it, less set-id bits and write access for others.
  if (::fchmod(out.get(), source_status.st_mode & 0755) != 0 || ::fsync(out.get()) != 0)
    return discard(errno_text());
  out.reset();
  // A target that appeared meanwhile is kept, never replaced.
  if (::renameat2(AT_FDCWD, temp_path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0)
    return discard("failed to persist temporary file: " + errno_text());
  return {};
}

// Type and size are compared first, which settles many conflicts without reading either file; only
// equal sizes are hashed. Modes are not compared, so files that differ only in mode count as the
// same.
Status compare_existing(const fs::path& source, const struct stat& source_status, const fs::path& target) {
  const auto conflict = [&] {
    return failf("Migration conflict; both copies retained: {}", display_path(target));
  };
  struct stat target_status {};
  if (::lstat(target.c_str(), &target_status) != 0) return fail(errno_text());
  if (!S_ISREG(target_status.st_mode) || target_status.st_size != source_status.st_size) return conflict();
  CORVI_TRY(source_hash, file_hash(source));
  CORVI_TRY(target_hash, file_hash(target));
  if (source_hash != target_hash) return conflict();
  return {};
}

}  // namespace

Status copy_tree(const fs::path& source, const fs::path& target) {
  CORVI_TRY_STATUS(reject_links(source));
  CORVI_TRY_STATUS(reject_links(target));
  struct stat status {};
  if (::lstat(source.c_str(), &status) != 0) return {};
  if (S_ISDIR(status.st_mode)) {
    CORVI_TRY_STATUS(mkdir(target));
    // On failure the iterator becomes the end iterator, both when constructed and when advanced,
    // so the loop simply stops and the error has to be read after it.
    std::error_code error;
    for (fs::directory_iterator it(source, error), end; it != end; it.increment(error)) {
      if (error) break;
      CORVI_TRY_STATUS(copy_tree(it->path(), target / it->path().filename()));
    }
    if (error) return fail(error.message());
    return {};
  }
  if (!S_ISREG(status.st_mode)) return failf("Unsupported migration entry: {}", display_path(source));
  CORVI_TRY(target_exists, file_reads::exists(target));
  return target_exists ? compare_existing(source, status, target) : copy_file(source, status, target);
}

// Reads in pieces of 65536 bytes, so memory use does not grow with the file.
Result<std::string> file_hash(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(errno_text());
  crypto::Sha256 hash;
  std::array<std::uint8_t, 65536> buffer{};
  for (;;) {
    const ssize_t count = ::read(fd.get(), buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return fail(errno_text());
    if (count == 0) break;
    hash.update(buffer.data(), static_cast<std::size_t>(count));
  }
  return hash.finish_hex();
}

}  // namespace corvi_files
