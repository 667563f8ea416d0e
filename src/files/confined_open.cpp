/*
 * Opens files and makes folders beneath a root that the caller holds as a descriptor, and refuses
 * paths that would lead out of it. open_beneath is the centre: it asks the kernel through openat2
 * and uses the component walk once the kernel has answered that it lacks the call. Folder creation
 * and staged writes reach their parent folders through it. A staged write runs create, writes to
 * fd(), then commit; without a successful commit the destructor removes the temporary file.
 */
#include "files/confined_open.h"

#include <linux/fs.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <deque>
#include <vector>

#include "common/crypto.h"
#include "common/fd_io.h"
#include "common/text.h"
#include "common/wait_guard.h"

namespace fs = std::filesystem;

namespace confined_open {
namespace {

// The links one open may follow, as the kernel allows.
constexpr int kMaxLinks = 40;

// Set once the kernel answered that it has no openat2.
std::atomic<bool> no_openat2{false};

// The request's flags with O_CLOEXEC, and O_NOCTTY where the kernel takes it
// (openat2 refuses it beside O_PATH).
int full_flags(int flags) {
  return flags | O_CLOEXEC | ((flags & O_PATH) != 0 ? 0 : O_NOCTTY);
}

std::string shown(const fs::path& path) {
  return text::decode_lossy(path.native());
}

// EXDEV is what openat2 reports for a way out of the root, and the walk sets the same value, so
// both routes give one message. Under StayInside, ELOOP means too many links rather than a refused
// one and keeps the system's text.
Result<UniqueFd> failure(const fs::path& relative, int error, Links links) {
  if (error == EXDEV) return failf("failed to open {}: the path escapes its root", shown(relative));
  if (error == ELOOP && links == Links::Refuse)
    return failf("failed to open {}: the path crosses a link", shown(relative));
  return failf("failed to open {}: {}", shown(relative), errno_text(error));
}

// The path's text, "." for the root itself; absolute paths are left for the
// resolver to refuse.
std::string path_text(const fs::path& relative) {
  return relative.empty() ? std::string(".") : relative.native();
}

// The components of `path` in order, "." and empty ones dropped.
void push_components(std::deque<std::string>& into, const fs::path& path, bool front) {
  // Collected first and inserted as one block, since pushing name by name to the front would
  // reverse them: with "c" left, a target "a/b" gives a, b, c.
  std::vector<std::string> parts;
  for (const fs::path& part : path) {
    const std::string& name = part.native();
    if (!name.empty() && name != "." && name != "/") parts.push_back(name);
  }
  if (front)
    into.insert(into.begin(), parts.begin(), parts.end());
  else
    into.insert(into.end(), parts.begin(), parts.end());
}

}  // namespace

Result<UniqueFd> open_root(const fs::path& root) {
  wait_guard::blocking_call("a confined open");
  // c_str() ends at the first NUL, so a shorter path than the one given would be opened.
  if (root.native().find('\0') != std::string::npos)
    return fail("failed to open a root: the path holds a NUL byte");
  UniqueFd fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return failf("failed to open root {}: {}", shown(root), errno_text(errno));
  return fd;
}

Result<UniqueFd> open_beneath(int root_fd, const fs::path& relative, const Request& request) {
  wait_guard::blocking_call("a confined open");
  if (relative.native().find('\0') != std::string::npos)
    return fail("failed to open a path: the path holds a NUL byte");
  // Relaxed order is enough: a thread that sees the flag late makes one more call, gets ENOSYS and
  // walks too.
  if (!no_openat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(full_flags(request.flags));
    // O_TMPFILE holds O_DIRECTORY's bit, so it is tested whole.
    const bool creates = (request.flags & O_CREAT) != 0 || (request.flags & O_TMPFILE) == O_TMPFILE;
    // openat2 rejects a mode without a creating flag, and Request carries 0600 even for plain
    // reads.
    how.mode = creates ? request.mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    if (request.links == Links::Refuse) how.resolve |= RESOLVE_NO_SYMLINKS;
    const std::string text = path_text(relative);
    // Allows 16 retries after the first call; a 17th EAGAIN or EINTR is returned as a failure.
    for (int attempt = 0;; ++attempt) {
      const long fd = ::syscall(SYS_openat2, root_fd, text.c_str(), &how, sizeof how);
      if (fd >= 0) return UniqueFd(static_cast<int>(fd));
      // A rename racing a ".." walk makes the kernel ask for a retry.
      if ((errno == EAGAIN || errno == EINTR) && attempt < 16) continue;
      if (errno != ENOSYS) return failure(relative, errno, request.links);
      no_openat2.store(true, std::memory_order_relaxed);
      break;
    }
  }
  return open_beneath_by_walk(root_fd, relative, request);
}

// `left` holds the names still to visit, `folders` a descriptor for each folder entered. For
// "a/../b" it opens a, drops it, then opens b from root_fd. A link is read here rather than
// followed by the kernel, so its target's names pass through the same checks.
Result<UniqueFd> open_beneath_by_walk(int root_fd, const fs::path& relative, const Request& request) {
  wait_guard::blocking_call("a confined open");
  // push_components drops "/", so without this test an absolute path would be taken as relative to
  // the root.
  if (relative.is_absolute()) return failure(relative, EXDEV, request.links);
  std::deque<std::string> left;
  push_components(left, relative, false);
  // The folders opened so far below the root; ".." steps back through them.
  std::vector<UniqueFd> folders;
  const auto current = [&] { return folders.empty() ? root_fd : folders.back().get(); };
  int links = 0;
  // Follows the link `name` in the current folder by putting its target's
  // components in front of what is left; false with errno set when it cannot.
  const auto follow = [&](const std::string& name) {
    // Counted over the whole open, so links that point at each other end here: 40 are followed,
    // the 41st gives ELOOP.
    if (request.links == Links::Refuse || ++links > kMaxLinks) {
      errno = ELOOP;
      return false;
    }
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlinkat(current(), name.c_str(), target.data(), target.size());
    if (length < 0) return false;
    target.resize(static_cast<std::size_t>(length));
    // An absolute target would start at the process's root instead of root_fd, so it counts as an
    // escape even when it names something beneath the root.
    if (target.starts_with('/')) {
      errno = EXDEV;
      return false;
    }
    push_components(left, fs::path(target), true);
    return true;
  };

  while (!left.empty()) {
    std::string name = std::move(left.front());
    left.pop_front();
    if (name == "..") {
      // Going up pops a held descriptor instead of opening "..", so a folder moved during the walk
      // cannot lead to a new parent. With none held, the walk stands at the root.
      if (folders.empty()) return failure(relative, EXDEV, request.links);
      folders.pop_back();
      if (left.empty()) left.emplace_back(".");
      continue;
    }
    if (!left.empty()) {
      UniqueFd folder(::openat(current(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (folder) {
        folders.push_back(std::move(folder));
        continue;
      }
      // O_NOFOLLOW on a link leaves the link itself, which is no folder.
      const int error = errno;
      // A plain file gives ENOTDIR as well, so the entry's type decides. `error` keeps the first
      // errno, which fstatat may overwrite.
      struct stat info {};
      if (error == ENOTDIR && ::fstatat(current(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(info.st_mode)) {
        if (follow(name)) continue;
        return failure(relative, errno, request.links);
      }
      return failure(relative, error, request.links);
    }
    UniqueFd fd(::openat(current(), name.c_str(), full_flags(request.flags) | O_NOFOLLOW, request.mode));
    if (fd) return fd;
    const int error = errno;
    if (error == ELOOP) {
      if (follow(name)) continue;
      return failure(relative, errno, request.links);
    }
    return failure(relative, error, request.links);
  }
  // The root itself.
  UniqueFd fd(::openat(current(), ".", full_flags(request.flags), request.mode));
  if (!fd) return failure(relative, errno, request.links);
  return fd;
}

// For "a/b" it makes a in the root, opens a, then makes b in it. Each parent is opened anew from
// root_fd, so a plain file or link in the way stops the next step. EEXIST is accepted, which lets
// two callers make the same folders at once.
Status make_folders(int root_fd, const fs::path& relative, mode_t mode) {
  wait_guard::blocking_call("a confined folder creation");
  fs::path done;
  for (const fs::path& part : relative) {
    if (part.empty() || part == "." || part == "/") continue;
    if (part == "..") return failf("failed to make folder {}: the path escapes its root", shown(relative));
    CORVI_TRY(parent, open_beneath(root_fd, done, {.flags = O_PATH | O_DIRECTORY}));
    if (::mkdirat(parent.get(), part.c_str(), mode) != 0 && errno != EEXIST)
      return failf("failed to make folder {}: {}", shown(done / part), errno_text(errno));
    done /= part;
  }
  // An entry that was already there must be a folder, not a link to one.
  CORVI_TRY_STATUS(open_beneath(root_fd, done, {.flags = O_PATH | O_DIRECTORY}));
  return {};
}

// Works on the text alone, so links show only when the result is opened. With root /r, "a/../b"
// gives "b", while "/x" gives "../x" and fails. The first component is compared whole, so a name
// such as "..cache" counts as inside.
Result<fs::path> relative_inside(const fs::path& root, const fs::path& path) {
  const fs::path full = path.is_absolute() ? path.lexically_normal() : (root / path).lexically_normal();
  const fs::path inside = full.lexically_relative(root.lexically_normal());
  if (inside.empty() || inside == "." || *inside.begin() == "..")
    return failf("failed to open {}: the path lies outside its root", shown(path));
  return inside;
}

Result<UniqueFd> open_inside(const fs::path& root, const fs::path& path, const Request& request) {
  CORVI_TRY(inside, relative_inside(root, path));
  CORVI_TRY(root_fd, open_root(root));
  return open_beneath(root_fd.get(), inside, request);
}

// relative_path() drops the leading "/", which open_beneath would refuse; for "/" itself it leaves
// an empty path, opened as ".".
Result<UniqueFd> open_folder(const fs::path& canonical) {
  if (!canonical.is_absolute()) return failf("failed to open {}: the path is not absolute", shown(canonical));
  CORVI_TRY(top, open_root("/"));
  return open_beneath(top.get(), canonical.relative_path(), {.flags = O_PATH | O_DIRECTORY});
}

StagedFile::StagedFile(UniqueFd folder, fs::path folder_path, std::string name, std::string temporary,
                       UniqueFd file)
    : folder_(std::move(folder)),
      folder_path_(std::move(folder_path)),
      name_(std::move(name)),
      temporary_(std::move(temporary)),
      file_(std::move(file)) {}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : folder_(std::move(other.folder_)),
      folder_path_(std::move(other.folder_path_)),
      name_(std::move(other.name_)),
      temporary_(std::move(other.temporary_)),
      file_(std::move(other.file_)),
      committed_(other.committed_) {}

// folder_ is tested too, because an object that was moved from has passed on its descriptor and
// the duty to remove the file.
StagedFile::~StagedFile() {
  if (folder_ && !committed_) ::unlinkat(folder_.get(), temporary_.c_str(), 0);
}

// Draws up to nine names; O_EXCL makes a taken one fail with EEXIST, the only error that leads to
// another draw.
Result<Temporary> create_temporary(int folder_fd, mode_t mode) {
  for (int attempt = 0;; ++attempt) {
    CORVI_TRY(suffix, crypto::random_alphanumeric(6));
    std::string name = ".tmp" + suffix;
    UniqueFd file(
        ::openat(folder_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (file) return Temporary{std::move(name), std::move(file)};
    if (errno != EEXIST || attempt == 8) return failf("failed to create {}: {}", name, errno_text(errno));
  }
}

// The parent opened here stays in the object, so the temporary file, the move and the cleanup all
// use the same folder. For a bare "f.txt" that is the root.
Result<StagedFile> StagedFile::create(int root_fd, const fs::path& relative, mode_t mode,
                                      mode_t folder_mode) {
  wait_guard::blocking_call("a confined write");
  const fs::path folder = relative.parent_path();
  const std::string name = relative.filename().native();
  // A trailing "/" leaves an empty name. Tested before make_folders, so a refused path leaves no
  // new folders behind.
  if (name.empty() || name == "." || name == "..")
    return failf("failed to write {}: the path names no file", shown(relative));
  CORVI_TRY_STATUS(make_folders(root_fd, folder, folder_mode));
  CORVI_TRY(parent, open_beneath(root_fd, folder, {.flags = O_PATH | O_DIRECTORY}));
  auto temporary = create_temporary(parent.get(), mode);
  if (!temporary) return failf("{} in {}", temporary.error(), shown(folder));
  return StagedFile(std::move(parent), folder, name, std::move(temporary->name), std::move(temporary->file));
}

Status StagedFile::commit(Existing existing) {
  wait_guard::blocking_call("a confined write");
  // Flushed before the move, so that after a crash the final name does not stand for content that
  // never reached the disk. If either step fails, committed_ stays false and the destructor
  // removes the temporary file.
  if (::fsync(file_.get()) != 0)
    return failf("failed to flush {}: {}", shown(temporary()), errno_text(errno));
  if (::renameat2(folder_.get(), temporary_.c_str(), folder_.get(), name_.c_str(),
                  existing == Existing::Keep ? RENAME_NOREPLACE : 0U) != 0)
    return failf("failed to persist temporary file: {}", errno_text(errno));
  committed_ = true;
  file_.reset();
  return {};
}

Status write_file(int root_fd, const fs::path& relative, std::string_view bytes, Existing existing,
                  mode_t mode, mode_t folder_mode) {
  CORVI_TRY(staged, StagedFile::create(root_fd, relative, mode, folder_mode));
  if (Status wrote = fd_io::write_all(staged.fd(), bytes); !wrote)
    return failf("failed to write {}: {}", shown(staged.temporary()), wrote.error());
  return staged.commit(existing);
}

}  // namespace confined_open
