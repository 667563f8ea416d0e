/*
 * Unpacks a tar.gz entry by entry with libarchive and swaps the result with another folder in one
 * rename. Each entry's path is cut into plain names, its parent folder is opened one name at a
 * time from the staging folder's descriptor, and the entry is then created relative to that
 * parent. One byte budget runs through the whole extraction, and the first entry that is refused
 * ends it. The exchange is a separate step for the caller to take after a successful extraction.
 */
#include "framework/updater_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/unique_fd.h"

namespace updater_install {
namespace {

std::string errno_text() {
  return std::generic_category().message(errno);
}

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using Archive = std::unique_ptr<archive, ArchiveFree>;

std::string archive_text(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unreadable archive";
}

// Neighbouring or trailing slashes are not an error: "a//b/" gives "a", "" and "b". Callers skip
// the empty parts themselves.
std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const std::size_t end = path.find('/');
    parts.push_back(path.substr(0, end));
    if (end == path.npos) break;
    path.remove_prefix(end + 1);
  }
  return parts;
}

// The entry's path as plain names below the root; empty for the root itself.
Result<std::vector<std::string>> entry_names(std::string_view path) {
  if (path.starts_with('/')) return fail("is an absolute path");
  std::vector<std::string> names;
  for (const std::string_view part : split(path)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return fail("leaves the installation folder");
    names.emplace_back(part);
  }
  return names;
}

// A relative link target that only climbs (at most to the root) before it
// descends: with no link on the way to the link itself, it cannot resolve
// outside the root.
bool link_stays_inside(std::string_view target, std::size_t depth) {
  // `depth` is the number of folders between the root and the link. For a link at a/b/link it is
  // 2, so "../../lib/x" passes, "../../../x" climbs a third time and is refused, and "c/../x" is
  // refused because it climbs after descending.
  if (target.empty() || target.starts_with('/')) return false;
  std::size_t climbs = 0;
  bool descended = false;
  for (const std::string_view part : split(target)) {
    if (part.empty() || part == ".") continue;
    if (part != "..") {
      descended = true;
    } else if (descended || ++climbs > depth) {
      return false;
    }
  }
  return true;
}

// The folder that holds `names.back()`, creating missing folders on the way
// and refusing to pass through a link or a file.
Result<UniqueFd> open_parent(int root, const std::vector<std::string>& names) {
  // Every step works from an open folder descriptor instead of a joined path, so a name is looked
  // up only in the folder just opened.
  UniqueFd dir(::openat(root, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return failf("cannot open the staging folder: {}", errno_text());
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    // An existing name is accepted here whatever it is; the open below then fails unless it is a
    // real folder. Archives may therefore list a file before, or without, its folders.
    if (::mkdirat(dir.get(), names[i].c_str(), 0755) != 0 && errno != EEXIST)
      return failf("cannot create a folder: {}", errno_text());
    UniqueFd next(::openat(dir.get(), names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return fail("passes through a link or a file");
    dir = std::move(next);
  }
  return dir;
}

Status write_file(archive* a, archive_entry* entry, int parent, const std::string& name,
                  std::uint64_t& budget) {
  const auto declared = static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0));
  // The declared size is charged before anything is written, and comparing before subtracting
  // keeps the unsigned budget from wrapping. The write loop then holds the entry to that size.
  if (declared > budget) return fail("passes the size bound of the installation");
  budget -= declared;
  // Drops the set-user-ID, set-group-ID and sticky bits and keeps the file readable and writable
  // for its owner: 04555 becomes 0755.
  const mode_t mode = (archive_entry_perm(entry) & 0777) | 0600;
  const UniqueFd fd(
      ::openat(parent, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return failf("cannot be created: {}", errno_text());
  for (;;) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    const int status = archive_read_data_block(a, &block, &size, &offset);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK) return failf("cannot be read: {}", archive_text(a));
    // Blocks carry their own offset and may leave gaps between them, so it is the end of each
    // block that is compared, not a running total.
    if (offset < 0 || static_cast<std::uint64_t>(offset) + size > declared)
      return fail("is longer than declared");
    for (std::size_t done = 0; done < size;) {
      const ssize_t put = ::pwrite(fd.get(), static_cast<const char*>(block) + done, size - done,
                                   static_cast<off_t>(offset) + static_cast<off_t>(done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return failf("cannot be written: {}", errno_text());
      done += static_cast<std::size_t>(put);
    }
  }
  // Sparse files end in a hole that no block covers.
  if (::ftruncate(fd.get(), static_cast<off_t>(declared)) != 0)
    return failf("cannot be written: {}", errno_text());
  return {};
}

Status extract_entry(archive* a, archive_entry* entry, int root, std::uint64_t& budget) {
  const char* raw = archive_entry_pathname(entry);
  if (raw == nullptr) return fail("has no readable name");
  CORVI_TRY(names, entry_names(raw));
  const auto type = archive_entry_filetype(entry);
  if (names.empty()) return type == AE_IFDIR ? Status{} : fail("replaces the installation folder");
  // Tested before the type is looked at, so a hard link cannot be handled as a regular file.
  if (archive_entry_hardlink(entry) != nullptr) return fail("is a hard link");
  CORVI_TRY(parent, open_parent(root, names));
  const std::string& name = names.back();
  switch (type) {
    case AE_IFREG:
      return write_file(a, entry, parent.get(), name, budget);
    case AE_IFDIR: {
      // The owner keeps full access, otherwise later entries could not be created inside the
      // folder.
      const mode_t mode = (archive_entry_perm(entry) & 0777) | 0700;
      if (::mkdirat(parent.get(), name.c_str(), mode) == 0) return {};
      struct stat existing {};
      // The folder may already exist because a file inside it came first or it is listed twice. It
      // is accepted and keeps the mode it has; a link to a folder is not accepted, as the lookup
      // does not follow it.
      if (errno == EEXIST && ::fstatat(parent.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISDIR(existing.st_mode)) {
        return {};
      }
      return failf("cannot be created: {}", errno_text());
    }
    case AE_IFLNK: {
      const char* target = archive_entry_symlink(entry);
      if (target == nullptr || !link_stays_inside(target, names.size() - 1))
        return fail("is a link that leaves the installation folder");
      if (::symlinkat(target, parent.get(), name.c_str()) != 0)
        return failf("cannot be created: {}", errno_text());
      return {};
    }
    default:
      return fail("is neither a file, a folder nor a link");
  }
}

}  // namespace

Status extract(const std::filesystem::path& package, const std::filesystem::path& staging,
               const Bounds& bounds) {
  // Fails when the folder already exists, so extraction starts from an empty one. After a later
  // failure the entries extracted so far stay in it.
  if (::mkdir(staging.c_str(), 0755) != 0) return failf("cannot create the staging folder: {}", errno_text());
  const UniqueFd root(::open(staging.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return failf("cannot open the staging folder: {}", errno_text());
  const Archive a(archive_read_new());
  if (!a) return fail("cannot read the package: out of memory");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), package.c_str(), std::size_t{1} << 16) != ARCHIVE_OK)
    return failf("cannot read the package: {}", archive_text(a.get()));
  std::uint64_t budget = bounds.max_bytes;
  std::size_t entries = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(a.get(), &entry);
    if (status == ARCHIVE_EOF) return {};
    if (status != ARCHIVE_OK) return failf("cannot read the package: {}", archive_text(a.get()));
    // Counts every header, the root folder's own entry included. With a bound of 100,000 the entry
    // after the hundred-thousandth fails before it is extracted.
    if (++entries > bounds.max_entries)
      return failf("the package holds more than {} entries", bounds.max_entries);
    if (const Status done = extract_entry(a.get(), entry, root.get(), budget); !done) {
      const char* name = archive_entry_pathname(entry);
      return failf("package entry `{}` {}", name != nullptr ? name : "", done.error());
    }
  }
}

Status exchange(const std::filesystem::path& staging, const std::filesystem::path& install_dir) {
  // Both folders must exist and lie on the same file system, or the call fails and neither has
  // moved.
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, install_dir.c_str(), RENAME_EXCHANGE) != 0)
    return failf("cannot exchange the installation folder: {}", errno_text());
  return {};
}

}  // namespace updater_install
