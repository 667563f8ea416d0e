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

// The failure that reports a damaged state file, once.
inline constexpr std::string_view kSetAside = "skill_state_set_aside";

// The entry that holds the state of every Skill without an entry of its own;
// no Skill id is empty.
inline constexpr std::string_view kOthers = "";

// The state as the file holds it; a missing file is an empty object. A file
// that cannot be read fails with the cause. A damaged one is kept aside and
// replaced by a state with every Skill off, and the read fails once with the
// report.
Result<Json> read_state(const std::filesystem::path& path);
// read_state for the catalogue, going on past a damaged file; a file that
// still cannot be read is logged and every Skill counts as off.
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
// The entry's "enabled" when it is a boolean, else true; a Skill without an
// entry takes the kOthers entry's.
bool skill_enabled(const Json& state, const std::string& skill_id);

}  // namespace skill_state
