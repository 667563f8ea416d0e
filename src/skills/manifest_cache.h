#pragma once
// What a listing learnt of each Skill folder, kept for the next listing while
// the files it came from are unchanged: the parsed SKILL.md, so a listing of
// unchanged Skills costs one status query per Skill instead of a read and a
// parse, and the cover a VadudOze install cached beside it. A file or folder
// counts as unchanged while its device, inode, size, modification and change
// times are. One changed so recently that a second change could carry the same
// times is looked at again on every pass until it has aged.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/skill_manifest.h"

namespace manifest_cache {

// What a pass remembers of one file or folder.
struct Signature {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t type = 0;  // the S_IFMT bits of the mode
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const Signature&) const = default;
};

// The signature of `path` (of the link itself when `follow_links` is false);
// none when there is no such path.
std::optional<Signature> signature(const std::filesystem::path& path, bool follow_links = true);

// One pass over a Skills folder. It starts from what the last pass over the
// same folder kept and, when it ends, keeps what it met: a Skill folder that
// went is forgotten with it.
class RootPass {
 public:
  // `started`: the moment the pass began; files changed within two seconds
  // before it are parsed but not kept.
  explicit RootPass(std::filesystem::path root,
                    std::chrono::system_clock::time_point started = std::chrono::system_clock::now());
  ~RootPass();
  RootPass(const RootPass&) = delete;
  RootPass& operator=(const RootPass&) = delete;

  // The manifest of the folder `name` in the root, as
  // skill_manifest::parse_local_skill gives it; none when there is no such
  // SKILL.md (or no such folder). The manifest belongs to the pass and lives
  // as long as it does, so that a listing of unchanged Skills copies nothing.
  std::optional<Result<const skill_manifest::LocalSkillManifest*>> manifest(std::string_view name);

 private:
  struct Entry {
    Signature signature;
    skill_manifest::LocalSkillManifest manifest;
  };
  // By folder name.
  using Entries = std::map<std::string, Entry, std::less<>>;
  struct Store;
  static Store& store();

  std::filesystem::path root_;
  std::chrono::system_clock::time_point started_;
  Entries last_;
  Entries seen_;
  std::list<skill_manifest::LocalSkillManifest> unkept_;  // parsed this pass, too recent to keep
  std::string file_;                                      // the path of the SKILL.md being looked at
};

// One listing's look at the cached covers of its Skill folders. Adding,
// removing or renaming a file in a folder changes the folder's times, so while
// they stay, a folder without a cover has none and one with a cover has the
// same file, whose own signature tells whether it was written over in place.
// The pass starts from what the last one kept and keeps what it met.
class CoverPass {
 public:
  struct Cover {
    std::filesystem::path file;
    Signature signature;  // of `file`, taken before it was read
    std::string data_url;
  };
  // What a look into a folder found; `keep` is false when the answer could
  // change while every signature stays (a cover that could not be read).
  struct Found {
    std::optional<Cover> cover;
    bool keep = true;
  };
  using Look = std::function<Found(const std::filesystem::path& dir)>;

  explicit CoverPass(std::chrono::system_clock::time_point started = std::chrono::system_clock::now());
  ~CoverPass();
  CoverPass(const CoverPass&) = delete;
  CoverPass& operator=(const CoverPass&) = delete;

  // The data URL of the cover in `dir`, from `look` unless the last pass's
  // answer still holds.
  std::optional<std::string> cover(const std::filesystem::path& dir, const Look& look);

 private:
  struct Entry {
    Signature folder;
    std::optional<Cover> cover;
  };
  using Entries = std::map<std::string, Entry, std::less<>>;
  struct Store;
  static Store& store();

  std::chrono::system_clock::time_point started_;
  Entries last_;
  Entries seen_;
};

}  // namespace manifest_cache
