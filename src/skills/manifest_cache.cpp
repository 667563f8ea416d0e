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

// Whether a change after `signature` was taken must carry other times.
bool settled(const Signature& signature, std::chrono::system_clock::time_point started) {
  const std::chrono::sys_time<std::chrono::nanoseconds> changed(
      std::chrono::nanoseconds(std::max(signature.mtime_ns, signature.ctime_ns)));
  return changed + kRacyWindow < started;
}

// What the last pass under each key kept; the process keeps them to its end.
template <typename Entries>
class Kept {
 public:
  Entries take(const std::string& key) {
    std::lock_guard lock(mutex_);
    const auto found = kept_.find(key);
    return found == kept_.end() ? Entries() : std::move(found->second);
  }
  void keep(const std::string& key, Entries entries) {
    std::lock_guard lock(mutex_);
    kept_[key] = std::move(entries);
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, Entries> kept_;
};

Signature of(const struct stat& status) {
  return Signature{.device = static_cast<std::uint64_t>(status.st_dev),
                   .inode = static_cast<std::uint64_t>(status.st_ino),
                   .type = static_cast<std::uint32_t>(status.st_mode & S_IFMT),
                   .size = static_cast<std::uint64_t>(status.st_size),
                   .mtime_ns = nanoseconds(status.st_mtim),
                   .ctime_ns = nanoseconds(status.st_ctim)};
}

}  // namespace

std::optional<Signature> signature(const fs::path& path, bool follow_links) {
  struct stat status {};
  if ((follow_links ? ::stat(path.c_str(), &status) : ::lstat(path.c_str(), &status)) != 0)
    return std::nullopt;
  return of(status);
}

// The entries of each Skills folder's last pass, by folder.
struct RootPass::Store : Kept<Entries> {};

RootPass::Store& RootPass::store() {
  static Store* const store = new Store();
  return *store;
}

RootPass::RootPass(fs::path root, std::chrono::system_clock::time_point started)
    : root_(std::move(root)), started_(started), last_(store().take(root_.native())) {}

RootPass::~RootPass() {
  store().keep(root_.native(), std::move(seen_));
}

std::optional<Result<const skill_manifest::LocalSkillManifest*>> RootPass::manifest(std::string_view name) {
  // The status comes before the read: a change in between is parsed now and
  // seen again, by its new times, on the next pass. The path is put together
  // as text: a std::filesystem::path would split it into its parts each time.
  file_.assign(root_.native()).append("/").append(name).append("/SKILL.md");
  struct stat status {};
  if (::stat(file_.c_str(), &status) != 0) return std::nullopt;
  const Signature now = of(status);
  if (const auto found = last_.find(name); found != last_.end() && found->second.signature == now) {
    // The node moves whole, its manifest with it.
    auto kept = seen_.insert(last_.extract(found)).position;
    return &kept->second.manifest;
  }
  Result<skill_manifest::LocalSkillManifest> parsed = skill_manifest::parse_local_skill(root_ / name);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (settled(now, started_)) {
    auto kept = seen_.insert_or_assign(std::string(name), Entry{now, std::move(*parsed)}).first;
    return &kept->second.manifest;
  }
  return &unkept_.emplace_back(std::move(*parsed));
}

// The entries of the last listing's pass; one listing at a time keeps them.
struct CoverPass::Store : Kept<Entries> {};

CoverPass::Store& CoverPass::store() {
  static Store* const store = new Store();
  return *store;
}

CoverPass::CoverPass(std::chrono::system_clock::time_point started)
    : started_(started), last_(store().take({})) {}

CoverPass::~CoverPass() {
  store().keep({}, std::move(seen_));
}

std::optional<std::string> CoverPass::cover(const fs::path& dir, const Look& look) {
  // As with SKILL.md, every status comes before what it vouches for.
  const std::optional<Signature> folder = signature(dir);
  if (!folder || folder->type != S_IFDIR) return std::nullopt;
  const std::string& key = dir.native();
  if (const auto found = last_.find(key); found != last_.end() && found->second.folder == *folder) {
    const std::optional<Cover>& kept = found->second.cover;
    if (!kept || signature(kept->file, false) == kept->signature) {
      auto& entry = seen_.insert_or_assign(key, std::move(found->second)).first->second;
      last_.erase(found);
      return entry.cover ? std::optional(entry.cover->data_url) : std::nullopt;
    }
  }
  Found fresh = look(dir);
  std::optional<std::string> url = fresh.cover ? std::optional(fresh.cover->data_url) : std::nullopt;
  if (fresh.keep && settled(*folder, started_) && (!fresh.cover || settled(fresh.cover->signature, started_)))
    seen_.insert_or_assign(key, Entry{*folder, std::move(fresh.cover)});
  return url;
}

}  // namespace manifest_cache
