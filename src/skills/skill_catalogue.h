#pragma once
// The Skills the application knows: the built-in Skills folder and the
// installed Skills folder, each Skill tagged with its source and enabled
// state, one copy per id, and what callers need of a Skill: its confined
// folder, a confined file inside it, and its images as data URLs. Every call
// reads the folders again; only the parse of an unchanged SKILL.md is reused
// (see manifest_cache.h).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_policy.h"
#include "common/result.h"
#include "common/skill_manifest.h"
#include "framework/app.h"
#include "skills/manifest_cache.h"

namespace skill_catalogue {

using skill_manifest::LocalSkillManifest;

struct SkillRoots {
  std::filesystem::path builtin;    // tagged "bundled"
  std::filesystem::path installed;  // tagged "vadudoze"; may not exist yet
};

// Both folders, after bringing ~/.corvi-files up to date.
Result<SkillRoots> skill_roots(const framework::AppHandle& app);

// Every Skill folder directly in `root`, sorted by name. A Skill whose SKILL.md
// cannot be read is left out with one standard-error line naming it.
Result<std::vector<LocalSkillManifest>> load_local_skill_manifests_from_root(
    const std::filesystem::path& root, std::string_view tag, const Json& state);
// Both folders loaded and deduplicated, disabled Skills included: one manifest
// per id, in the place of its first copy, the higher version, then the higher
// manifest version, then an installed copy over a built-in one and a VadudOze
// install over a local copy.
Result<std::vector<LocalSkillManifest>> catalogue(const SkillRoots& roots, const Json& state);

// {"skillRoot", "bundledSkillRoot", "skills"}.
Result<Json> list_local_skills(const SkillRoots& roots, const Json& state);
Result<std::vector<LocalSkillManifest>> enabled_local_skills(const SkillRoots& roots, const Json& state);
Result<std::vector<LocalSkillManifest>> enabled_local_skills(const framework::AppHandle& app);

// The first manifest whose name, id or display name equals the trimmed name,
// ignoring ASCII case.
const LocalSkillManifest* find_local_skill(const std::vector<LocalSkillManifest>& manifests,
                                           std::string_view name);
// The canonical folder of the Skill `skill_id`, strictly inside its root.
Result<std::filesystem::path> local_skill_dir_in_roots(const std::vector<LocalSkillManifest>& manifests,
                                                       const std::string& skill_id,
                                                       const std::filesystem::path& builtin,
                                                       const std::filesystem::path& installed);
Result<std::filesystem::path> resolve_local_skill_dir(const SkillRoots& roots, const Json& state,
                                                      const std::string& skill_id);

// A file under references/, scripts/ or assets/ of the Skill: its canonical
// path and the relative path as given (after "./" prefixes, with "/").
Result<std::pair<std::filesystem::path, std::string>> resolve_local_skill_file_path(
    const LocalSkillManifest& manifest, std::string_view relative);

// A relative image path of plain names (png, jpg, jpeg, gif, webp, svg).
bool is_safe_relative_asset_path(std::string_view path);
// The cover a VadudOze install cached beside SKILL.md, never through a link:
// the first regular .corvi-vadudoze-cover.{png,jpg,gif,webp} read beneath the
// canonical folder.
manifest_cache::CoverPass::Found look_for_cover(const std::filesystem::path& dir);
// The image as "data:<mime>;base64,<bytes>"; none when unsafe, missing, not a
// regular file or reached through a link that leaves the Skill folder.
std::optional<std::string> skill_asset_data_url(const std::filesystem::path& dir, std::string_view path);

}  // namespace skill_catalogue
