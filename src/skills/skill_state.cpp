/*
 * Reads and writes the JSON object that maps Skill ids to their enabled flag and version. Changes
 * go through update, which reads, edits and saves under one lock; the setters only edit the Json
 * they are given. A damaged file is set aside and replaced by a state whose kOthers entry turns
 * off every Skill without its own entry, and skill_enabled applies that fallback.
 */
#include "skills/skill_state.h"

#include <mutex>

#include "common/damaged_file.h"
#include "common/log.h"
#include "common/text.h"
#include "common/timestamps.h"
#include "files/file_reads.h"
#include "files/private_files.h"

namespace skill_state {
namespace fs = std::filesystem;
namespace {

// An entry that is not an object counts as missing. The pointer leads into `state` and lasts no
// longer than it.
const Json* entry(const Json& state, const std::string& skill_id) {
  if (!state.is_object()) return nullptr;
  const auto found = state.find(skill_id);
  return found == state.end() || !found->is_object() ? nullptr : &*found;
}

Json all_off() {
  return Json{{std::string(kOthers), Json{{"enabled", false}, {"updatedAt", current_timestamp()}}}};
}

}  // namespace

Result<fs::path> skill_state_path(const framework::AppHandle& app) {
  auto folder = app.paths().app_data_dir();
  if (!folder) return failf("failed to resolve Corvi app data directory: {}", folder.error());
  return *folder / "skill-state.json";
}

Result<Json> read_state(const fs::path& path) {
  CORVI_TRY(bytes, file_reads::read_if_exists(path));
  // No file yet means an empty state, in which every Skill is on.
  if (!bytes) return Json::object();
  Result<Json> state = text::is_valid_utf8(*bytes)
                           ? json_policy::parse(*bytes)
                           : Result<Json>(fail(std::string(file_reads::kInvalidUtf8)));
  if (state && state->is_object()) return state;
  // Which Skills were off is lost with the file: all of them are, until the
  // user turns them on, so that none the user turned off comes back on.
  CORVI_TRY(kept, damaged_file::keep_aside(path,
                                           {.code = kSetAside,
                                            .what = "the Skill state skill-state.json",
                                            .then = "every Skill is off until it is turned on again"},
                                           state ? "it is not an object" : state.error()));
  // Written only once the damaged file has been kept, so a failure there overwrites nothing. The
  // call still fails with the report, but the next read finds a valid state.
  CORVI_TRY_STATUS(save_skill_enabled_state(path, all_off()));
  return fail(std::move(kept.report));
}

Json load_skill_enabled_state(const fs::path& path) {
  Result<Json> state = damaged_file::past_report([&] { return read_state(path); });
  if (state) return std::move(*state);
  logging::linef("Corvi: Skill state {} is unreadable; every Skill counts as off until it is mended: {}",
                 text::decode_lossy(path.native()), state.error());
  return all_off();
}

Status save_skill_enabled_state(const fs::path& path, const Json& state) {
  return private_files::atomic_write_private_file(path, json_policy::pretty(state));
}

Status update(skill_locks::Locks& locks, const fs::path& path, const std::function<void(Json&)>& change) {
  // Covers read and save together, so two updates cannot lose each other's change. The mutex is
  // not recursive: `change` must not call update with the same locks.
  const std::lock_guard lock(locks.state_file());
  CORVI_TRY(state, with_context(read_state(path), fmt::format("failed to read Skill state {}",
                                                              text::decode_lossy(path.native()))));
  change(state);
  return save_skill_enabled_state(path, state);
}

void set_skill_enabled_state(Json& state, const std::string& skill_id, bool enabled,
                             std::optional<std::string> version) {
  if (!state.is_object()) state = Json::object();
  // Replaces the whole entry, so a version stored earlier is lost unless it is passed again.
  state[skill_id] = Json{{"enabled", enabled},
                         {"version", version ? Json(*version) : Json(nullptr)},
                         {"updatedAt", current_timestamp()}};
}

void remove_skill_enabled_state(Json& state, const std::string& skill_id) {
  // The Skill then follows the kOthers entry if there is one, and is on otherwise.
  if (state.is_object()) state.erase(skill_id);
}

std::optional<std::string> skill_version(const Json& state, const std::string& skill_id) {
  const Json* found = entry(state, skill_id);
  if (found == nullptr) return std::nullopt;
  const auto version = found->find("version");
  if (version == found->end() || !version->is_string()) return std::nullopt;
  const std::string_view trimmed = text::trim(version->get_ref<const std::string&>());
  // A blank version such as "  " counts as none.
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

bool skill_enabled(const Json& state, const std::string& skill_id) {
  const Json* found = entry(state, skill_id);
  // The Skill's own entry beats kOthers: with kOthers off and "a" on, "a" is on while "b", without
  // an entry, is off.
  if (found == nullptr) found = entry(state, std::string(kOthers));
  if (found == nullptr) return true;
  const auto enabled = found->find("enabled");
  // Only a boolean false turns a Skill off; a missing flag or one of another type, such as "no",
  // leaves it on.
  return enabled == found->end() || !enabled->is_boolean() || enabled->get<bool>();
}

}  // namespace skill_state
