#pragma once
// The Dock mirror: keeps an account's Dock copy and the copy in the folder
// shared with the After Effects panel in step. The panel writes its copy from
// outside the process at any time, so every replace re-reads the file first
// and refuses with "Dock changed; retry" when it moved on; nothing is ever
// overwritten unseen.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/json_policy.h"
#include "common/result.h"

namespace dock_mirror {

inline constexpr std::string_view kChanged = "Dock changed; retry";

// The file's UTF-8 text, or none when it does not exist. Links refused;
// anything but a regular file of at most 1 MiB is refused.
Result<std::optional<std::string>> read(const std::filesystem::path& path);

struct Document {
  Json value;
  std::chrono::sys_time<std::chrono::nanoseconds> time;
};
// A checked Dock document and its updatedAt (the epoch for "{}").
Result<Document> parse(std::string_view text);
// An RFC 3339 date-time text with its offset, as an instant.
Result<std::chrono::sys_time<std::chrono::nanoseconds>> timestamp(const Json& value);

// What a pass remembers of a copy: size, modification time and inode, so an
// unchanged file costs one status query and no read.
struct Signature {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::uint64_t inode = 0;
  bool operator==(const Signature&) const = default;
};
// None when the file does not exist.
Result<std::optional<Signature>> signature(const std::filesystem::path& path);
// Whether the path names a regular file of that signature (or, for none,
// nothing), read with one status query that follows no final link; its
// ancestors are not walked.
bool still(const std::filesystem::path& path, const std::optional<Signature>& seen);

// Writes `text` only when the file still holds `expected` (none: still absent).
Status replace(const std::filesystem::path& path, const std::optional<std::string>& expected,
               std::string_view text);

// <system root>/dock-mirrors/<SHA-256 of the bridge folder path>.json
std::filesystem::path owner_record_path(const std::filesystem::path& system_root,
                                        const std::filesystem::path& bridge_dir);

}  // namespace dock_mirror

// The mirror's state inside the project-files store; touched only under its lock.
class DockMirror {
 public:
  explicit DockMirror(std::filesystem::path bridge_dir) : bridge_dir_(std::move(bridge_dir)) {}

  // One pass for the account; `remember` makes it the account the poll serves
  // and lets it take the bridge folder over. True when an account copy took
  // over a newer bridge copy.
  Result<bool> reconcile(const std::filesystem::path& system_root, const std::string& account_id,
                         bool remember);
  // The poll's pass: the remembered account, or nothing before one is named.
  Result<bool> reconcile_remembered(const std::filesystem::path& system_root);

  static Result<bool> pair(const std::filesystem::path& bridge_dir, const std::filesystem::path& system_root,
                           const std::string& account_id, bool push);
  static Result<std::filesystem::path> account_path(const std::filesystem::path& system_root,
                                                    std::string_view account_id);

  const std::string& remembered_account() const { return remembered_; }

 private:
  struct LastPass {
    std::string account_id;
    std::filesystem::path record_path;
    std::optional<dock_mirror::Signature> record;
    std::filesystem::path account_path;
    std::optional<dock_mirror::Signature> account;
    std::optional<dock_mirror::Signature> bridge;
    bool operator==(const LastPass&) const = default;
  };

  std::filesystem::path bridge_dir_;
  std::string remembered_;
  std::optional<LastPass> last_pass_;
};

// A background loop that runs `pass` every `interval` (measured from the end
// of the previous pass) until stopped; stop wakes the wait at once.
class DockPoll {
 public:
  DockPoll() = default;
  ~DockPoll() { stop(); }
  DockPoll(const DockPoll&) = delete;
  DockPoll& operator=(const DockPoll&) = delete;

  void start(std::chrono::milliseconds interval, std::function<void()> pass);
  void stop();

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};
