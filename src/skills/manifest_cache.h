#pragma once
// The parsed SKILL.md of every Skill folder a listing met, kept while the file
// is unchanged, so a listing of unchanged Skills costs one status query per
// Skill instead of a read and a parse. A file counts as unchanged while its
// device, inode, size, modification and change times are. A file changed so
// recently that a second change could carry the same times is parsed again on
// every pass until it has aged.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "common/result.h"
#include "common/skill_manifest.h"

namespace manifest_cache {

// What a pass remembers of one SKILL.md.
struct Signature {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const Signature&) const = default;
};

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

  // The manifest of `dir`/SKILL.md as skill_manifest::parse_local_skill gives
  // it; none when there is no such file (or `dir` is no folder).
  std::optional<Result<skill_manifest::LocalSkillManifest>> manifest(const std::filesystem::path& dir);

 private:
  struct Entry {
    Signature signature;
    skill_manifest::LocalSkillManifest manifest;
  };
  using Entries = std::map<std::string, Entry, std::less<>>;
  struct Store;
  static Store& store();

  std::filesystem::path root_;
  std::chrono::system_clock::time_point started_;
  Entries last_;
  Entries seen_;
};

}  // namespace manifest_cache
