#include "core_tools/copy_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <span>
#include <system_error>
#include <vector>

#include "common/fd_io.h"
#include "common/unique_fd.h"
#include "files/confined_open.h"
#include "files/core_tools_policy.h"
#include "files/corvi_files.h"
#include "files/path_safety.h"
#include "files/source_rules.h"

namespace copy_files {
namespace {

namespace fs = std::filesystem;
using core_tools_policy::Access;
using core_tools_policy::display_path;
using tool_result::CoreResult;
using tool_result::CoreToolError;

constexpr std::size_t kMaxItems = 200;
constexpr std::size_t kChunk = std::size_t{64} * 1024;
// The folders whose files wait for one flush and their renames.
constexpr std::size_t kBatchFolders = 64;
constexpr std::string_view kCancelled = "复制已停止。已完成的文件已保留。";
constexpr std::string_view kAlreadyExists = "Copy destination already exists.";

std::unexpected<CoreToolError> error(std::string_view code, std::string message) {
  return std::unexpected(CoreToolError::make(code, std::move(message)));
}
std::unexpected<CoreToolError> io_error(std::string message) {
  return std::unexpected(CoreToolError::from_text(std::move(message)));
}
std::unexpected<CoreToolError> invalid_destination(std::string message) {
  return std::unexpected(
      CoreToolError::from_policy({std::string(core_tools_policy::kInvalidPath), std::move(message)}));
}

// One file or folder of an item, as paths beneath the item's two roots.
struct Entry {
  fs::path source;       // beneath the folder holding the item's source
  fs::path destination;  // beneath the item's .corvi-files folder
  bool directory = false;
  std::uint64_t size = 0;
};

struct Item {
  std::string from;
  std::string to;
};

// The folders an item's entries are opened beneath, held by descriptor: a
// link swapped in for any folder below them after the plan fails the open.
struct Roots {
  fs::path source_path;
  fs::path destination_path;
  UniqueFd source;
  UniqueFd destination;
};

// Files of an item written under temporary names, waiting to be moved into
// place. All of them are made durable before the first is renamed, then the
// renames run in the item's order and are made durable in turn. A few files
// are flushed one by one with their folders; more are flushed by one flush of
// their file systems each time (which also writes whatever else waits there,
// so it only pays off past a handful of files), in place of one synchronous
// flush per file. A kill at any step leaves at most the batch's hidden
// temporary files, never a partial file under a final name. A batch holds at
// most `files` files in kBatchFolders folders, so that few descriptors stay
// open and little is left behind.
class Batch {
 public:
  explicit Batch(std::size_t files) : files_(files) {}
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  ~Batch() { discard(0); }

  bool full() const { return waiting_.size() >= files_ || folders_.size() >= kBatchFolders; }
  // The folder `relative` beneath `root`, made when missing, opened once per batch.
  Result<int> folder(int root, const fs::path& relative);
  // A file written completely under `temporary` in `folder`; `file` is its
  // open descriptor.
  Status add(int folder, int file, std::string temporary, std::string name, std::uint64_t size);
  // Makes the waiting files durable, then moves them into place in order,
  // adding the size of each to `committed`; the first refusal removes the rest.
  Status commit(bool overwrite, std::uint64_t& committed);
  // Makes the renames of earlier commits durable where they are not yet.
  Status flush();

 private:
  struct Folder {
    fs::path relative;
    UniqueFd fd;
  };
  struct Waiting {
    int folder;
    std::string temporary;
    std::string name;
    std::uint64_t size;
  };
  // Past this many files one flush of the file systems is cheaper than a flush per file.
  static constexpr std::size_t kFewFiles = 8;

  Status flush_each(std::span<const Waiting> files) const;
  Status flush_folders() const;
  Status flush_file_systems() const;
  // Removes the temporary files from `first` on and closes the folders.
  void discard(std::size_t first);

  std::size_t files_;
  std::vector<Folder> folders_;
  std::vector<Waiting> waiting_;
  // One open file per file system written to, and whether renames on them
  // wait for their flush.
  std::vector<std::pair<dev_t, UniqueFd>> file_systems_;
  bool renames_pending_ = false;
};

Result<int> Batch::folder(int root, const fs::path& relative) {
  for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) {
    if (it->relative == relative) return it->fd.get();
  }
  CORVI_TRY_STATUS(confined_open::make_folders(root, relative));
  CORVI_TRY(opened, confined_open::open_beneath(root, relative, {.flags = O_PATH | O_DIRECTORY}));
  folders_.push_back({relative, std::move(opened)});
  return folders_.back().fd.get();
}

Status Batch::add(int folder, int file, std::string temporary, std::string name, std::uint64_t size) {
  struct stat info {};
  if (::fstat(file, &info) != 0) return fail(errno_text());
  if (std::ranges::find(file_systems_, info.st_dev, &std::pair<dev_t, UniqueFd>::first) ==
      file_systems_.end()) {
    UniqueFd kept(::fcntl(file, F_DUPFD_CLOEXEC, 0));
    if (!kept) return fail(errno_text());
    file_systems_.emplace_back(info.st_dev, std::move(kept));
  }
  waiting_.push_back({folder, std::move(temporary), std::move(name), size});
  return {};
}

Status Batch::flush_each(std::span<const Waiting> files) const {
  for (const Waiting& file : files) {
    const UniqueFd opened(::openat(file.folder, file.temporary.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!opened || ::fsync(opened.get()) != 0) return fail(errno_text());
  }
  return {};
}

Status Batch::flush_folders() const {
  for (const Folder& folder : folders_) {
    const UniqueFd opened(::openat(folder.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened || ::fsync(opened.get()) != 0) return fail(errno_text());
  }
  return {};
}

Status Batch::flush_file_systems() const {
  for (const auto& [device, file] : file_systems_) {
    if (::syncfs(file.get()) != 0) return fail(errno_text());
  }
  return {};
}

Status Batch::commit(bool overwrite, std::uint64_t& committed) {
  if (waiting_.empty()) return {};
  const bool few = waiting_.size() <= kFewFiles;
  Status flushed = few ? flush_each(waiting_) : flush_file_systems();
  if (!flushed) {
    discard(0);
    return flushed;
  }
  if (!few) renames_pending_ = false;
  Status moved;
  std::size_t index = 0;
  for (; index < waiting_.size(); ++index) {
    const Waiting& file = waiting_[index];
    // Without overwrite the move never replaces a file that appeared meanwhile.
    if (::renameat2(file.folder, file.temporary.c_str(), file.folder, file.name.c_str(),
                    overwrite ? 0U : RENAME_NOREPLACE) != 0) {
      moved = failf("failed to persist temporary file: {}", errno_text());
      break;
    }
    committed += file.size;
  }
  if (few)
    flushed = flush_folders();
  else
    renames_pending_ = true;
  discard(index);
  if (!moved) return moved;
  return flushed;
}

Status Batch::flush() {
  if (!renames_pending_) return {};
  renames_pending_ = false;
  return flush_file_systems();
}

void Batch::discard(std::size_t first) {
  for (std::size_t index = first; index < waiting_.size(); ++index)
    ::unlinkat(waiting_[index].folder, waiting_[index].temporary.c_str(), 0);
  waiting_.clear();
  folders_.clear();
}

class Copier {
 public:
  Copier(const CancelToken& token, const Config& config)
      : token_(token),
        config_(config),
        system_tree_(core_tools_policy::copy_system_tree(config.system_root)) {}

  // The item's final destination, or why it stopped; `committed` counts the
  // bytes moved into place either way.
  CoreResult<fs::path> copy_item(const std::string& from, const std::string& to, bool overwrite,
                                 std::uint64_t& committed);

 private:
  CoreResult<fs::path> destination(const fs::path& path) const;
  // `folder_exists` is false where the destination's folder was missing, so
  // nothing can be there yet.
  CoreResult<std::monostate> plan(const Roots& roots, const fs::path& source, const fs::path& destination,
                                  bool folder_exists, bool overwrite, std::size_t depth,
                                  std::vector<Entry>& entries, std::uint64_t& total) const;
  CoreResult<std::monostate> copy_file(const Roots& roots, const Entry& entry, Batch& batch);
  CoreResult<std::monostate> copy_entry(const Roots& roots, const Entry& entry, bool overwrite, Batch& batch);

  const CancelToken& token_;
  const Config& config_;
  // Where no copy may land, in canonical form.
  const fs::path system_tree_;
  std::uint64_t written_ = 0;
  // The copy buffer, filled by each read before it is used.
  std::unique_ptr<char[]> buffer_ = std::make_unique_for_overwrite<char[]>(kChunk);
};

std::unexpected<CoreToolError> cancelled_error() {
  return error("CANCELLED", std::string(kCancelled));
}

CoreResult<fs::path> Copier::destination(const fs::path& path) const {
  auto resolved = core_tools_policy::resolve_copy_destination(path, config_.system_root);
  if (!resolved) return std::unexpected(CoreToolError::from_policy(std::move(resolved.error())));
  return *resolved;
}

bool inside_or_equal(const fs::path& path, const fs::path& folder) {
  return path_safety::path_starts_with(path, folder);
}

// The innermost .corvi-files folder holding an admitted destination.
fs::path files_folder_of(const fs::path& destination) {
  for (fs::path folder = destination.parent_path(); folder.has_relative_path();
       folder = folder.parent_path()) {
    if (folder.filename() == ".corvi-files") return folder;
  }
  return {};
}

// The item's own source and destination passed the full checks (no link on
// the way, inside a .corvi-files folder, outside the system tree); an entry
// below them adds one name to each, so only that name is looked at, as those
// checks would look at it.
CoreResult<std::monostate> Copier::plan(const Roots& roots, const fs::path& source, const fs::path& resolved,
                                        bool folder_exists, bool overwrite, std::size_t depth,
                                        std::vector<Entry>& entries, std::uint64_t& total) const {
  if (token_.is_cancelled()) return cancelled_error();
  if (depth > config_.max_depth || entries.size() >= config_.max_entries)
    return error("COPY_LIMIT_EXCEEDED", "Copy exceeds 20,000 entries or 64 directory levels per item.");
  if (auto refused = source_rules::refusal(source, {.home = config_.home, .app_data = config_.app_data}))
    return error("INVALID_PATH", std::move(*refused));
  struct stat info {};
  if (::lstat(source.c_str(), &info) != 0) return io_error(errno_text());
  if (S_ISLNK(info.st_mode)) return io_error(corvi_files::linked_path_refusal(source));
  const bool directory = S_ISDIR(info.st_mode);
  if (!directory && !S_ISREG(info.st_mode))
    return error("INVALID_PATH", "Only regular files and directories can be copied.");
  struct stat existing {};
  bool exists = false;
  if (folder_exists) {
    exists = ::lstat(resolved.c_str(), &existing) == 0;
    if (!exists && errno != ENOENT) return invalid_destination(errno_text());
  }
  if (exists && S_ISLNK(existing.st_mode))
    return invalid_destination(corvi_files::linked_path_refusal(resolved));
  if ((!system_tree_.empty() && inside_or_equal(resolved, system_tree_)) ||
      !inside_or_equal(resolved, roots.destination_path) || resolved == roots.destination_path)
    return std::unexpected(
        CoreToolError::from_policy(core_tools_policy::PolicyError::outside(resolved, Access::Write)));
  if (exists) {
    if (!overwrite) return error("ALREADY_EXISTS", std::string(kAlreadyExists));
    if (directory != S_ISDIR(existing.st_mode))
      return error("INVALID_PATH", "Source and destination types differ.");
    if (!directory && !S_ISREG(existing.st_mode))
      return error("INVALID_PATH", "Copy destination is not a regular file.");
  }
  const std::uint64_t size = directory ? 0 : static_cast<std::uint64_t>(info.st_size);
  if (size > config_.max_file_bytes || total + size > config_.max_item_bytes)
    return error("COPY_LIMIT_EXCEEDED", "Copy exceeds 2 GiB per file or 10 GiB total.");
  total += size;
  entries.push_back({source.lexically_relative(roots.source_path),
                     resolved.lexically_relative(roots.destination_path), directory, size});
  if (!directory) return std::monostate{};
  std::error_code failure;
  for (fs::directory_iterator it(source, failure), end; it != end; it.increment(failure)) {
    if (failure) break;
    const fs::path name = it->path().filename();
    if (auto planned =
            plan(roots, source / name, resolved / name, exists, overwrite, depth + 1, entries, total);
        !planned)
      return planned;
  }
  if (failure) return io_error(failure.message());
  return std::monostate{};
}

CoreResult<std::monostate> Copier::copy_file(const Roots& roots, const Entry& entry, Batch& batch) {
  auto source =
      confined_open::open_beneath(roots.source.get(), entry.source, {.flags = O_RDONLY | O_NONBLOCK});
  if (!source) return io_error(std::move(source.error()));
  struct stat info {};
  if (::fstat(source->get(), &info) != 0) return io_error(errno_text());
  if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != entry.size)
    return error("SOURCE_CHANGED", "Copy source changed; retry after it stops changing.");
  const fs::path folder = entry.destination.parent_path();
  auto parent = batch.folder(roots.destination.get(), folder);
  if (!parent) return io_error(std::move(parent.error()));
  auto created = confined_open::create_temporary(*parent);
  if (!created) return io_error(std::move(created.error()));
  auto& [temporary, target] = *created;
  // Any way out before the file joins the batch removes it from the folder it
  // was made in, wherever that folder has moved meanwhile.
  struct Remove {
    int folder;
    const std::string& name;
    bool armed = true;
    ~Remove() {
      if (armed) ::unlinkat(folder, name.c_str(), 0);
    }
  } remove{*parent, temporary};

  char* const buffer = buffer_.get();
  std::uint64_t read_total = 0;
  for (;;) {
    if (token_.is_cancelled()) return cancelled_error();
    const ssize_t got = ::read(source->get(), buffer, kChunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return io_error(errno_text());
    }
    if (got == 0) break;
    read_total += static_cast<std::uint64_t>(got);
    if (read_total > entry.size)
      return error("SOURCE_CHANGED", "Copy source grew; retry after it stops changing.");
    if (Status wrote =
            fd_io::write_all(target.get(), std::string_view(buffer, static_cast<std::size_t>(got)));
        !wrote)
      return io_error(fmt::format("failed to write {}: {}",
                                  display_path(roots.destination_path / folder / temporary), wrote.error()));
    written_ += static_cast<std::uint64_t>(got);
    if (config_.after_chunk) config_.after_chunk();
  }
  if (read_total != entry.size)
    return error("SOURCE_CHANGED", "Copy source shrank; retry after it stops changing.");
  if (Status added = batch.add(*parent, target.get(), temporary, entry.destination.filename(), entry.size);
      !added)
    return io_error(std::move(added.error()));
  remove.armed = false;
  return std::monostate{};
}

CoreResult<std::monostate> Copier::copy_entry(const Roots& roots, const Entry& entry, bool overwrite,
                                              Batch& batch) {
  if (token_.is_cancelled()) return cancelled_error();
  if (!entry.directory) return copy_file(roots, entry, batch);
  if (!overwrite) {
    auto parent = confined_open::open_beneath(roots.destination.get(), entry.destination.parent_path(),
                                              {.flags = O_PATH | O_DIRECTORY});
    struct stat existing {};
    if (parent &&
        ::fstatat(parent->get(), entry.destination.filename().c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0)
      return error("ALREADY_EXISTS", std::string(kAlreadyExists));
  }
  if (Status made = confined_open::make_folders(roots.destination.get(), entry.destination); !made)
    return io_error(std::move(made.error()));
  return std::monostate{};
}

CoreResult<fs::path> Copier::copy_item(const std::string& from, const std::string& to, bool overwrite,
                                       std::uint64_t& committed) {
  if (token_.is_cancelled()) return cancelled_error();
  if (!fs::path(from).is_absolute() || from.find('\0') != std::string::npos ||
      to.find('\0') != std::string::npos)
    return error("INVALID_PATH", "Copy paths must be absolute and contain no NUL bytes.");
  for (const fs::path& checked : {fs::path(from), core_tools_policy::lexically_normalize(from)}) {
    if (Status linked = corvi_files::reject_links(checked); !linked) return io_error(linked.error());
  }
  std::error_code failure;
  const fs::path source = fs::canonical(from, failure);
  if (failure) return io_error(failure.message());
  if (source.filename().empty()) return io_error("Cannot copy a filesystem root.");
  fs::path target(to);
  if (to.ends_with('/')) target /= source.filename();
  CORVI_TRY(resolved, destination(target));
  if (inside_or_equal(resolved, source) || inside_or_equal(source, resolved))
    return error("INVALID_PATH", "Source and destination must not overlap.");
  Roots roots{.source_path = source.parent_path(), .destination_path = files_folder_of(resolved)};
  auto source_root = confined_open::open_folder(roots.source_path);
  if (!source_root) return io_error(std::move(source_root.error()));
  auto destination_root = confined_open::open_folder(roots.destination_path);
  if (!destination_root) return io_error(std::move(destination_root.error()));
  roots.source = std::move(*source_root);
  roots.destination = std::move(*destination_root);
  std::vector<Entry> entries;
  std::uint64_t total = 0;
  CORVI_TRY_STATUS(plan(roots, source, resolved, true, overwrite, 0, entries, total));
  if (written_ + total > config_.max_call_bytes)
    return error("COPY_LIMIT_EXCEEDED", "Copy total exceeds 10 GiB.");
  // The files written before a failure or a cancellation are still moved
  // into place, as each would have been had it been flushed on its own.
  Batch batch(std::max<std::size_t>(config_.batch_files, 1));
  for (const Entry& entry : entries) {
    if (auto step = copy_entry(roots, entry, overwrite, batch); !step) {
      (void)batch.commit(overwrite, committed);
      (void)batch.flush();
      return std::unexpected(std::move(step.error()));
    }
    if (batch.full()) {
      if (Status moved = batch.commit(overwrite, committed); !moved)
        return io_error(std::move(moved.error()));
    }
  }
  if (Status moved = batch.commit(overwrite, committed); !moved) return io_error(std::move(moved.error()));
  if (Status flushed = batch.flush(); !flushed) return io_error(std::move(flushed.error()));
  return resolved;
}

Result<std::vector<Item>> read_items(const Json& args, bool& overwrite) {
  CORVI_TRY(record, json_policy::Record::open(args, "struct CopyFilesArgs"));
  CORVI_TRY_STATUS(record.deny_unknown({"items", "overwrite"}));
  CORVI_TRY(items, record.required<std::vector<Json>>("items"));
  if (const Json* flag = record.find("overwrite")) {
    CORVI_TRY(value, json_policy::read<bool>(*flag));
    overwrite = value;
  }
  std::vector<Item> out;
  for (const Json& item : items) {
    CORVI_TRY(fields, json_policy::Record::open(item, "struct CopyItem"));
    CORVI_TRY_STATUS(fields.deny_unknown({"from", "to"}));
    CORVI_TRY(from, fields.required<std::string>("from"));
    CORVI_TRY(to, fields.required<std::string>("to"));
    out.push_back({std::move(from), std::move(to)});
  }
  return out;
}

}  // namespace

CoreResult<Json> copy_files(const Json& args, const CancelToken& token, const Config& config) {
  bool overwrite = false;
  auto items = read_items(args, overwrite);
  if (!items) return error("INVALID_ARGUMENT", items.error());
  if (items->empty() || items->size() > kMaxItems)
    return error("INVALID_ARGUMENT", "copy_files requires 1–200 items.");
  Copier copier(token, config);
  Json results = Json::array();
  std::size_t copied = 0;
  for (const Item& item : *items) {
    std::uint64_t committed = 0;
    auto outcome = copier.copy_item(item.from, item.to, overwrite, committed);
    if (outcome) {
      ++copied;
      results.push_back(
          Json{{"bytes", committed}, {"from", item.from}, {"ok", true}, {"to", display_path(*outcome)}});
      continue;
    }
    results.push_back(Json{{"bytes", committed},
                           {"error", tool_result::error_object(outcome.error())},
                           {"from", item.from},
                           {"ok", false},
                           {"to", item.to}});
  }
  const std::size_t failed = results.size() - copied;
  const std::string summary = fmt::format("已复制 {} 项，{} 项未完成。", copied, failed);
  Json answer{{"data", {{"copied", copied}, {"failed", failed}, {"items", std::move(results)}}},
              {"ok", failed == 0},
              {"summary", summary},
              {"toolName", "copy_files"}};
  if (failed > 0) {
    answer["error"] =
        Json{{"classification", "recoverable"},
             {"code", "COPY_FILES_FAILED"},
             {"hint",
              "Check the failed items. Files can only be copied into a .corvi-files folder; correct "
              "those destinations and retry only the failed items."},
             {"message", summary}};
  }
  return answer;
}

}  // namespace copy_files
