#include "skills/manifest_cache.h"

#include <sys/stat.h>

#include <mutex>
#include <unordered_map>

namespace manifest_cache {
namespace {

namespace fs = std::filesystem;

// Older file systems keep times to the second or two; a file changed less
// than this before a pass may change again unseen.
constexpr auto kRacyWindow = std::chrono::seconds(2);

std::int64_t nanoseconds(const timespec& time) {
  return std::int64_t{time.tv_sec} * 1'000'000'000 + time.tv_nsec;
}

}  // namespace

// The entries each folder's last pass kept, by folder; the process keeps them
// to its end.
struct RootPass::Store {
  std::mutex mutex;
  std::unordered_map<std::string, Entries> kept;
};

RootPass::Store& RootPass::store() {
  static Store* const store = new Store();
  return *store;
}

RootPass::RootPass(fs::path root, std::chrono::system_clock::time_point started)
    : root_(std::move(root)), started_(started) {
  Store& kept = store();
  std::lock_guard lock(kept.mutex);
  if (const auto found = kept.kept.find(root_.native()); found != kept.kept.end())
    last_ = std::move(found->second);
}

RootPass::~RootPass() {
  Store& kept = store();
  std::lock_guard lock(kept.mutex);
  kept.kept[root_.native()] = std::move(seen_);
}

std::optional<Result<skill_manifest::LocalSkillManifest>> RootPass::manifest(const fs::path& dir) {
  struct stat status {};
  // The status comes before the read: a change in between is parsed now and
  // seen again, by its new times, on the next pass.
  if (::stat((dir / "SKILL.md").c_str(), &status) != 0) return std::nullopt;
  const Signature signature{.device = static_cast<std::uint64_t>(status.st_dev),
                            .inode = static_cast<std::uint64_t>(status.st_ino),
                            .size = static_cast<std::uint64_t>(status.st_size),
                            .mtime_ns = nanoseconds(status.st_mtim),
                            .ctime_ns = nanoseconds(status.st_ctim)};
  const std::string& key = dir.native();
  if (const auto found = last_.find(key); found != last_.end() && found->second.signature == signature) {
    auto& entry = seen_.insert_or_assign(key, std::move(found->second)).first->second;
    last_.erase(found);
    return entry.manifest;
  }
  Result<skill_manifest::LocalSkillManifest> parsed = skill_manifest::parse_local_skill(dir);
  const std::chrono::sys_time<std::chrono::nanoseconds> changed(
      std::chrono::nanoseconds(std::max(signature.mtime_ns, signature.ctime_ns)));
  if (parsed && changed + kRacyWindow < started_) seen_.insert_or_assign(key, Entry{signature, *parsed});
  return parsed;
}

}  // namespace manifest_cache
