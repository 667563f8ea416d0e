// The account's memory files: naming, listing, guarded edits, the deletion
// queue the memory sync drains, and the plain remember of a line.
#include <cerrno>
#include <chrono>

#include <fcntl.h>
#include <sys/stat.h>

#include "common/crypto.h"
#include "common/damaged_file.h"
#include "common/fd_io.h"
#include "common/json_policy.h"
#include "files/confined_open.h"
#include "files/corvi_files.h"
#include "files/file_reads.h"
#include "files/memory_text.h"
#include "files/path_safety.h"
#include "files/private_files.h"

namespace fs = std::filesystem;
using memory_text::kMaxFileBytes;
using memory_text::kTooLarge;

namespace memory_text {

// Hashing turns any sync name, slashes included, into one folder name of fixed length directly
// under conflicts/. The same spelling must be used everywhere: delete_memory passes `memory/` plus
// the memory name, and the bare name would give another folder.
fs::path conflict_folder(const fs::path& memory_root, std::string_view sync_name) {
  return memory_root / "conflicts" / crypto::sha256_hex(sync_name);
}

// A folder that is already gone counts as success. With `folder_only`, anything else found at that
// path is an error and stays in place; without it, remove_all takes whatever is there.
Status remove_conflict_folder(const fs::path& memory_root, std::string_view sync_name, bool folder_only) {
  const fs::path folder = conflict_folder(memory_root, sync_name);
  CORVI_TRY_STATUS(corvi_files::reject_links(folder));
  struct stat status {};
  if (::lstat(folder.c_str(), &status) != 0) return errno == ENOENT ? Status{} : fail(errno_text());
  if (folder_only && !S_ISDIR(status.st_mode)) return fail(errno_text(ENOTDIR));
  std::error_code error;
  fs::remove_all(folder, error);
  if (error) return fail(error.message());
  return {};
}

// Text comes back either way, the report of the file kept aside or the reason that failed, so
// read_memory can use the result directly as its failure message.
std::string set_aside_not_text(const fs::path& file) {
  auto kept = damaged_file::keep_aside(file,
                                       {.code = "memory_set_aside",
                                        .what = "the memory file " + file.filename().string(),
                                        .then = "it starts empty"},
                                       file_reads::kInvalidUtf8);
  return kept ? std::move(kept->report) : std::move(kept.error());
}

}  // namespace memory_text

namespace corvi_files {
namespace {

constexpr std::size_t kMaxListedEntries = 1000;
constexpr std::string_view kMainFile = "MEMORY.md";

// Segments with outer whitespace or a final dot are refused along with the empty, `.` and `..`
// ones, so `a./b.md` is no valid name.
bool valid_segment(std::string_view segment) {
  return !segment.empty() && segment != "." && segment != ".." && text::trim(segment) == segment &&
         !segment.ends_with('.');
}

bool valid_memory_name(std::string_view name) {
  if (name.size() < 3 || !name.ends_with(".md")) return false;
  if (name.find_first_of(":\\") != std::string_view::npos) return false;
  if (memory_text::has_control(name, false)) return false;
  for (std::size_t start = 0;;) {
    const std::size_t slash = name.find('/', start);
    // After the last slash the length is npos minus `start`, which substr clips to the end.
    // `a/b.md` checks `a`, then `b.md`; `a//b.md` fails on its empty middle segment, and `/a.md`
    // on its empty first one.
    if (!valid_segment(name.substr(start, slash - start))) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// The match is case-sensitive and looks at the last dot only: `notes.txt.md` counts, `notes.MD`
// does not, nor does a bare `.md`, whose dot stands at position 0.
bool has_md_extension(const std::string& file_name) {
  const auto dot = file_name.rfind('.');
  return dot != std::string::npos && dot > 0 && file_name.substr(dot + 1) == "md";
}

std::int64_t now_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

// memory-deletions.json beside the memory folder, with `name` set to now.
Status queue_deletion(const fs::path& memory_root, const std::string& name) {
  const fs::path queue = memory_root.parent_path() / "memory-deletions.json";
  CORVI_TRY_STATUS(reject_links(queue));
  struct stat status {};
  // lstat looks at the entry itself instead of following it. A queue that does not exist yet
  // passes this test and starts as the empty object below.
  if (::lstat(queue.c_str(), &status) == 0 &&
      (!S_ISREG(status.st_mode) || static_cast<std::uint64_t>(status.st_size) > kMaxFileBytes))
    return fail("Invalid or oversized memory deletion queue");
  CORVI_TRY(bytes,
            file_reads::read_if_exists(queue, kMaxFileBytes, "Invalid or oversized memory deletion queue"));
  Json entries = Json::object();
  if (bytes) {
    CORVI_TRY(parsed, json_policy::parse(*bytes));
    entries = std::move(parsed);
  }
  if (!entries.is_object()) return fail("Invalid memory deletion queue");
  // Keyed by name, so deleting the same name again replaces its time instead of adding a second
  // entry.
  entries[name] = now_millis();
  return private_files::atomic_write_private_file(queue, json_policy::canonical(entries));
}

}  // namespace

Result<fs::path> CorviFiles::memory_root(std::string_view account_id) const {
  return account_path(system_root_, account_id, "memory");
}

Result<fs::path> CorviFiles::memory_path(std::string_view account_id, std::string_view name) const {
  // The name is checked before it is joined, because an absolute name would replace the root and
  // `..` would climb out of it.
  if (!valid_memory_name(name)) return fail("Expected a relative Markdown memory path");
  CORVI_TRY(root, memory_root(account_id));
  fs::path path = root / fs::path(name);
  CORVI_TRY_STATUS(reject_links(path));
  return path;
}

// Walks the tree with a stack of folders relative to the root instead of recursion. One linked
// entry, unreadable folder or invalid Markdown name fails the whole listing, so callers never get
// a partial one.
Result<std::vector<std::string>> CorviFiles::list_memory(const std::string& account_id) const {
  CORVI_TRY(root, memory_root(account_id));
  std::vector<std::string> names;
  struct stat status {};
  // An account whose memory folder cannot be reached, such as one that has none yet, has an empty
  // list.
  if (::stat(root.c_str(), &status) != 0) return names;
  std::vector<fs::path> folders{fs::path()};
  std::size_t met = 0;
  while (!folders.empty()) {
    const fs::path relative = std::move(folders.back());
    folders.pop_back();
    std::error_code error;
    for (fs::directory_iterator it(root / relative, error), end; !error && it != end; it.increment(error)) {
      // Counts whatever is met, folders and files of other types included, over the whole tree;
      // entry 1001 fails the listing.
      if (++met > kMaxListedEntries) return fail("Memory directory exceeds 1000 entries");
      const fs::file_status type = it->symlink_status(error);
      if (error) break;
      const fs::path entry = relative / it->path().filename();
      if (fs::is_directory(type)) {
        folders.push_back(entry);
      } else if (fs::is_symlink(type)) {
        return fail("Refusing linked memory entry");
      } else if (fs::is_regular_file(type) && has_md_extension(it->path().filename().string())) {
        std::string name;
        for (const fs::path& component : entry) {
          if (!text::is_valid_utf8(component.native())) return fail("Invalid memory filename");
          if (!name.empty()) name += '/';
          name += component.native();
        }
        CORVI_TRY_STATUS(memory_path(account_id, name));
        names.push_back(std::move(name));
      }
    }
    if (error) return fail(error.message());
  }
  // MEMORY.md comes first, the rest in byte order, so `B.md` stands before `a.md`. The first test
  // also keeps the ordering strict when both sides are the main file.
  std::ranges::sort(names, [](const std::string& a, const std::string& b) {
    if ((a == kMainFile) != (b == kMainFile)) return a == kMainFile;
    return a < b;
  });
  return names;
}

Result<std::string> CorviFiles::read_memory(const std::string& account_id, const std::string& name) const {
  CORVI_TRY(path, memory_path(account_id, name));
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return fail(errno_text());
  if (!S_ISREG(status.st_mode)) return fail("Expected a memory file");
  // Opened beneath the memory folder, so a link swapped in after the checks
  // cannot lead the read elsewhere.
  CORVI_TRY(root, memory_root(account_id));
  CORVI_TRY(fd, confined_open::open_inside(root, path, {.flags = O_RDONLY | O_NONBLOCK}));
  // The file is examined again through the descriptor, since the path may have come to name
  // something else between stat and open.
  if (::fstat(fd.get(), &status) != 0) return fail(errno_text());
  if (!S_ISREG(status.st_mode)) return fail("Expected a memory file");
  // One byte more than the limit is asked for, so a file of exactly the limit passes while a
  // longer one shows itself without being read whole.
  auto bytes = fd_io::read_all(fd.get(), kMaxFileBytes + 1);
  if (!bytes) return fail(bytes.error());
  if (bytes->size() > kMaxFileBytes) return fail(std::string(kTooLarge));
  if (!text::is_valid_utf8(*bytes)) {
    // The descriptor is closed before the file is set aside. The read still fails, with the report
    // as its message.
    fd.reset();
    return fail(memory_text::set_aside_not_text(path));
  }
  return std::move(*bytes);
}

Status CorviFiles::write_memory(const std::string& account_id, const std::string& name,
                                const std::string& content, const std::string& expected) {
  if (content.size() > kMaxFileBytes) return fail(std::string(kTooLarge));
  CORVI_TRY(path, memory_path(account_id, name));
  // This read also requires the file to exist: saving replaces a memory file but does not create
  // one. `expected` must match the current text byte for byte.
  CORVI_TRY(current, read_memory(account_id, name));
  if (current != expected) return fail("Memory changed; reload before saving");
  return private_files::atomic_write_private_file(path, content);
}

Status CorviFiles::delete_memory(const std::string& account_id, const std::string& name,
                                 const std::string& expected) {
  CORVI_TRY(path, memory_path(account_id, name));
  CORVI_TRY(current, read_memory(account_id, name));
  if (current != expected) return fail("Memory changed; reload before deleting");
  CORVI_TRY(root, memory_root(account_id));
  // Names under conflicts/ are only unlinked. Other names are queued and lose their conflict
  // folder first, so a failure in either step leaves the memory file in place.
  if (!name.starts_with("conflicts/")) {
    CORVI_TRY_STATUS(queue_deletion(root, name));
    CORVI_TRY_STATUS(memory_text::remove_conflict_folder(root, "memory/" + name, true));
  }
  if (::unlink(path.c_str()) != 0) return fail(errno_text());
  return {};
}

// Adds one line to MEMORY.md and returns true, or returns false without writing when an equal line
// already stands in a memory file outside conflicts/. A file that cannot be read ends the search
// with an error, so a line is not added on an incomplete look.
Result<bool> CorviFiles::remember(const std::string& account_id, const std::string& text) {
  const std::string note(text::trim(text));
  if (note.empty() || text::char_count(note) > 200 || memory_text::has_control(note, true))
    return fail("Expected one memory conclusion of at most 200 characters");
  CORVI_TRY(names, list_memory(account_id));
  bool has_main = false;
  for (const std::string& name : names) {
    if (name.starts_with("conflicts/")) continue;
    has_main = has_main || name == kMainFile;
    CORVI_TRY(content, read_memory(account_id, name));
    std::string_view rest = content;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      if (line.ends_with('\r')) line.remove_suffix(1);
      // Both sides are trimmed, so indentation does not hide a repeat, but case and inner spacing
      // must match exactly.
      if (text::trim(line) == note) return false;
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
  }
  CORVI_TRY(path, memory_path(account_id, kMainFile));
  std::string updated;
  // Only a listed main file is read, because read_memory fails on a missing one; otherwise the
  // text starts empty.
  if (has_main) {
    CORVI_TRY(existing, read_memory(account_id, std::string(kMainFile)));
    updated = std::move(existing);
  }
  // Closes an unfinished last line first: `a` plus the note `b` becomes `a\nb\n`, not `ab\n`.
  if (!updated.empty() && !updated.ends_with('\n')) updated += '\n';
  updated += note + '\n';
  if (updated.size() > kMaxFileBytes) return fail(std::string(kTooLarge));
  CORVI_TRY_STATUS(mkdir(path.parent_path()));
  CORVI_TRY_STATUS(private_files::atomic_write_private_file(path, updated));
  // Success is reported only once the file reads back exactly as written.
  CORVI_TRY(written, read_memory(account_id, std::string(kMainFile)));
  if (written != updated) return fail("Memory readback mismatch");
  return true;
}

}  // namespace corvi_files
