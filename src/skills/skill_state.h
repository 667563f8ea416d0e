#pragma once
// skill-state.json in the application data folder: per Skill id whether it is
// switched on and which version a VadudOze install recorded. Readers are
// lenient; every writer goes through update(), which serialises the
// read-change-write of the whole file and never replaces a file it cannot read.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_policy.h"
#include "common/result.h"
#include "framework/app.h"
#include "skills/skill_locks.h"

namespace skill_state {

Result<std::filesystem::path> skill_state_path(const framework::AppHandle& app);

// The state as the file holds it; a missing file is an empty object. A file
// that cannot be read or is not JSON fails with the cause.
Result<Json> read_state(const std::filesystem::path& path);
// read_state for the catalogue: any failure reads as an empty object (every
// Skill enabled), and a file that exists but is malformed is reported on
// standard error.
Json load_skill_enabled_state(const std::filesystem::path& path);
// Pretty-printed with sorted keys, written privately and atomically.
Status save_skill_enabled_state(const std::filesystem::path& path, const Json& state);

// Reads the file, applies `change` and writes it back, all under the state
// file's lock so that concurrent writers lose no update. A file that cannot
// be read stays as it is and the update fails.
Status update(skill_locks::Locks& locks, const std::filesystem::path& path,
              const std::function<void(Json&)>& change);

void set_skill_enabled_state(Json& state, const std::string& skill_id, bool enabled,
                             std::optional<std::string> version);
void remove_skill_enabled_state(Json& state, const std::string& skill_id);
// The recorded version, trimmed; none when absent or blank.
std::optional<std::string> skill_version(const Json& state, const std::string& skill_id);
// The entry's "enabled" when it is a boolean, else true.
bool skill_enabled(const Json& state, const std::string& skill_id);

}  // namespace skill_state
