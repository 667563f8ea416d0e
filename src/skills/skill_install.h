#pragma once
// Installing a Skill folder into the installed Skills folder, replacing a Skill
// of the same folder name behind a backup that comes back when the copy fails;
// and unpacking VadudOze archives under fixed bounds.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "common/cancel_token.h"
#include "common/json_policy.h"
#include "common/result.h"
#include "files/staged_swap.h"
#include "skills/skill_locks.h"

namespace skill_install {

// Installs `source` as the entry of its folder name in `installed_skills` and
// drops the enabled-state entries of the old and the new Skill, holding that
// Skill's lock throughout.
Status install_local_skill_in_root(skill_locks::Locks& locks, const std::filesystem::path& source,
                                   const std::filesystem::path& installed_skills,
                                   const std::filesystem::path& state_path);

// Swaps the Skill assembled at `stage.fresh()` in and applies `change` to the
// state file in the same recoverable step: {"forget": [ids whose entries go],
// "enable": {"id", "version"}}. The caller holds the Skill's lock.
Status swap_in(skill_locks::Locks& locks, staged_swap::Stage& stage, const Json& change,
               const std::filesystem::path& state_path);

// Finishes or undoes the Skill swaps a kill interrupted in `installed_skills`,
// and removes the ".<name>.backup-<ms>" folders of earlier builds whose
// installed copy is whole (the others stay, logged).
Status recover_installs(skill_locks::Locks& locks, const std::filesystem::path& installed_skills,
                        const std::filesystem::path& state_path);

struct ArchiveBounds {
  std::uint64_t max_entries = 4096;
  std::uint64_t max_entry_bytes = 16'777'216;
  std::uint64_t max_total_bytes = 67'108'864;
};

// The failure of an extraction or install stopped by its cancel token.
inline constexpr std::string_view kCancelled = "Skill install cancelled.";

// Unpacks a gzip-compressed tar file into the existing `destination`: regular
// files and folders only, every path kept inside, within the bounds. The
// number of entries unpacked. A cancel stops it within one read of the
// archive; what it unpacked so far stays for the caller to remove.
Result<std::uint64_t> extract_bounded_skill_archive(const std::filesystem::path& archive,
                                                    const std::filesystem::path& destination,
                                                    const ArchiveBounds& bounds = {},
                                                    const std::optional<CancelToken>& cancel = std::nullopt);

// The folder holding SKILL.md in an unpacked archive: the folder itself or one
// of its direct sub-folders.
std::optional<std::filesystem::path> find_extracted_skill_root(const std::filesystem::path& folder);

}  // namespace skill_install
