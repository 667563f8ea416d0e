#pragma once
// Deleted Skills: an installed Skill folder moves into ".Trash" in the
// installed Skills folder with a ".corvi-deleted.json" saying when and under
// which id; the trash is listed, and its Skills removed one by one or all.

#include <filesystem>
#include <string>

#include "common/json_policy.h"
#include "common/result.h"
#include "skills/skill_locks.h"

namespace skill_trash {

// ".Trash" in the installed Skills folder, created when missing.
Result<std::filesystem::path> skill_trash_root(const std::filesystem::path& installed_skills);

// {"ok", "skillId", "trashedAt"}; refused while the Skill's folder is being
// installed or removed.
Result<Json> delete_local_skill(skill_locks::Locks& locks, const std::filesystem::path& installed_skills,
                                const std::filesystem::path& state_path, const std::string& skill_id);
// {"skills": [{"deletedAt", "displayName", "id", "path"}], "trashRoot"}, newest first.
Result<Json> list_trashed_skills(const std::filesystem::path& installed_skills,
                                 const std::filesystem::path& state_path);
// {"ok", "skillId"}.
Result<Json> permanently_delete_trashed_skill(const std::filesystem::path& installed_skills,
                                              const std::string& name);
// {"deleted", "ok"}.
Result<Json> empty_skill_trash(const std::filesystem::path& installed_skills);

}  // namespace skill_trash
