#pragma once
// The Skills this program can read: the Skill folders it scans, SKILL.md read
// into a record, lookup by name, the summary the tools answer, and the two
// listings of a Skill folder. Everything is read afresh on every run.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_policy.h"

namespace skill_catalogue {

// A folder whose sub-folders are Skill folders, with the source label its
// Skills carry.
struct SkillRoot {
  std::filesystem::path path;
  std::string source;  // "installed" or "bundled"
};

struct SkillInfo {
  std::string id;
  std::string name;
  std::string display_name;
  std::string description;
  std::string summary;
  std::string category;
  std::vector<std::string> domains;
  std::vector<std::string> use_when;
  std::vector<std::string> tool_groups;
  std::vector<std::string> scripts;
  std::vector<std::string> runners;
  std::filesystem::path dir;  // the root joined with the folder's name as listed
  std::string source;
  std::string text;  // the whole SKILL.md
  std::optional<std::string> activation_summary;
  std::optional<std::string> execution_type;
  std::optional<std::string> version;
};

// The roots to scan, in order: the ~/.corvi-files folders (only for the default
// application-data folder), the resources' CorviSkills, the application data's
// CorviSkills.
std::vector<SkillRoot> skill_roots(const std::filesystem::path& app_data_dir,
                                   const std::filesystem::path& resource_dir);

// Every Skill folder of the roots, in root order and then listing order.
// Folders without a readable SKILL.md holding a metadata block are left out.
std::vector<SkillInfo> load_skills(const std::vector<SkillRoot>& roots);

// The record of one SKILL.md text; nothing when it has no metadata block.
std::optional<SkillInfo> parse_skill(std::string text, std::string_view folder_name);

// The first Skill whose name, id or display name equals `query`, ignoring case.
const SkillInfo* find_skill(const std::vector<SkillInfo>& skills, std::string_view query);

// The summary object of a Skill (everything but its folder and text).
Json skill_summary(const SkillInfo& skill);

// Files a reader of the Skill may want next: everything under references/ and
// every README.md under assets/, relative to the Skill folder, sorted, at most 50.
std::vector<std::string> skill_reference_files(const std::filesystem::path& skill_dir);

// One {path, absolutePath, kind, size} entry per file under `folder` (one of the
// Skill's sub-folders), depth first in listing order. Links are followed only
// while they lead to places inside `skill_dir`, and never round a cycle.
void collect_files_recursive(const std::filesystem::path& skill_dir, const std::filesystem::path& folder,
                             std::string_view kind, Json& out);

}  // namespace skill_catalogue
