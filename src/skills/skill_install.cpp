/*
 * Copies a Skill folder to a staging place beside the installed ones, then swaps it in together
 * with its change to the state file. install_local_skill_in_root checks source and destination,
 * takes the Skill's lock, has recover_installs settle earlier interrupted swaps, copies, and hands
 * the stage to swap_in. The swap and its recovery both write state through apply_state_change, so
 * a change recorded before a kill can be applied again. find_extracted_skill_root stands apart and
 * only locates the Skill in an unpacked folder.
 */
#include "skills/skill_install.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/damaged_file.h"
#include "common/log.h"
#include "common/skill_manifest.h"
#include "common/text.h"
#include "common/timestamps.h"
#include "files/copy_tree.h"
#include "files/core_tools_policy.h"
#include "files/corvi_files.h"
#include "files/path_safety.h"
#include "files/staged_swap.h"
#include "skills/skill_state.h"

namespace skill_install {
namespace fs = std::filesystem;
namespace {

// Follows links, so a dangling link counts as absent; the error code keeps a failed lookup from
// throwing.
bool present(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::status(path, error));
}

bool is_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(fs::status(path, error));
}

// Writes what a Skill swap's record change says into the state file; the
// same change twice gives the same file.
Status apply_state_change(skill_locks::Locks& locks, const fs::path& state_path, const Json& change) {
  // Both parts run inside one update, so they reach the file in a single write under the state
  // lock.
  return skill_state::update(locks, state_path, [&](Json& state) {
    const Json& forget = json_policy::member_or_null(change, "forget");
    // Forgetting comes before enabling: with "a" in "forget" and as the id of "enable", the old
    // entry goes and a new enabled one stands.
    if (forget.is_array())
      for (const Json& key : forget)
        if (key.is_string()) skill_state::remove_skill_enabled_state(state, key.get<std::string>());
    const Json& enable = json_policy::member_or_null(change, "enable");
    const Json& id = json_policy::member_or_null(enable, "id");
    const Json& version = json_policy::member_or_null(enable, "version");
    // Without a string id nothing is enabled, and a version that is not a string is stored as
    // null.
    if (id.is_string())
      skill_state::set_skill_enabled_state(
          state, id.get<std::string>(), true,
          version.is_string() ? std::optional(version.get<std::string>()) : std::nullopt);
  });
}

// The Skill folder ".<name>.backup-<milliseconds>" stands for, when it is one.
std::optional<std::string> backed_up_name(std::string_view entry) {
  constexpr std::string_view kMark = ".backup-";
  // The last mark counts, so a Skill name may itself contain ".backup-". In ".notes.backup-1700"
  // the mark is at 6, the stamp is "1700" and the name is the 5 characters from index 1, "notes".
  const std::size_t mark = entry.rfind(kMark);
  // A mark below 2 leaves no name between the leading dot and the mark, as in "..backup-5".
  if (!entry.starts_with('.') || mark == std::string_view::npos || mark < 2) return std::nullopt;
  const std::string_view stamp = entry.substr(mark + kMark.size());
  if (stamp.empty() || !std::ranges::all_of(stamp, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::string(entry.substr(1, mark - 1));
}

// Earlier builds moved the installed folder to ".<name>.backup-<ms>" while they
// copied the new one into its place, and a kill left the backup behind. It
// goes only when the installed copy is whole (a manifest an install accepts);
// otherwise it may be the one complete copy, and it stays, logged.
void settle_old_backups(const fs::path& installed_skills) {
  // Collected first and removed afterwards, so the folder is not changed while it is being walked.
  // A folder that cannot be listed yields no backups.
  std::vector<std::pair<fs::path, std::string>> backups;
  std::error_code error;
  fs::directory_iterator it(installed_skills, error);
  for (const fs::directory_iterator end; !error && it != end; it.increment(error)) {
    auto name = backed_up_name(it->path().filename().native());
    std::error_code kind;
    // symlink_status does not follow links, so a link with a backup's name is left alone.
    if (name && it->symlink_status(kind).type() == fs::file_type::directory)
      backups.emplace_back(it->path(), std::move(*name));
  }
  for (const auto& [backup, name] : backups) {
    const fs::path installed = installed_skills / name;
    // The link check precedes the parse, so a SKILL.md that is a link never vouches for the
    // installed copy.
    Status whole = corvi_files::reject_links(installed / "SKILL.md");
    if (whole)
      if (auto manifest = skill_manifest::parse_local_skill(installed); !manifest)
        whole = fail(std::move(manifest.error()));
    if (!whole) {
      logging::linef("Corvi: kept the earlier copy {} of Skill {}: the installed copy is not whole: {}",
                     path_safety::display_path(backup), text::decode_lossy(name), whole.error());
      continue;
    }
    std::error_code removed;
    fs::remove_all(backup, removed);
    if (removed)
      logging::linef("Corvi: the earlier copy {} of a Skill could not be removed: {}",
                     path_safety::display_path(backup), removed.message());
  }
}

}  // namespace

Status install_local_skill_in_root(skill_locks::Locks& locks, const fs::path& source,
                                   const fs::path& installed_skills, const fs::path& state_path) {
  CORVI_TRY_STATUS(corvi_files::reject_links(source / "SKILL.md"));
  CORVI_TRY(manifest, skill_manifest::parse_local_skill(source));
  const fs::path name = source.filename();
  if (name.empty()) return fail("Missing Skill folder name");
  // Held until this function returns, so the checks, the recovery, the copy and the swap below all
  // run under one lock. A busy Skill is refused here, before any folder is created.
  CORVI_TRY(held, locks.hold(name.native()));
  CORVI_TRY_STATUS(corvi_files::reject_links(installed_skills));
  std::error_code error;
  fs::create_directories(installed_skills, error);
  if (error) return fail(error.message());

  const fs::path destination = installed_skills / name;
  CORVI_TRY_STATUS(corvi_files::reject_links(destination));
  const fs::file_status destination_status = fs::status(destination, error);
  if (!error && fs::exists(destination_status) && !fs::is_directory(destination_status))
    return fail("Skill destination must be a folder.");
  // On a first install the destination does not exist yet, so a plain canonical path would fail.
  auto canonical_destination = core_tools_policy::canonicalize_allowing_missing(destination);
  if (!canonical_destination) return fail(canonical_destination.error().message);
  const fs::path canonical_source = fs::canonical(source, error);
  if (error) return fail(error.message());
  // Installing a Skill from its own installed folder succeeds at once and leaves its enabled state
  // as it was.
  if (canonical_source == *canonical_destination) return {};
  // Checked both ways: one folder inside the other would mean copying a tree into itself or
  // replacing the folder that holds the source.
  if (path_safety::path_starts_with(canonical_source, *canonical_destination) ||
      path_safety::path_starts_with(*canonical_destination, canonical_source)) {
    return fail("Skill source and destination must not contain each other.");
  }

  // Recovery may change what stands at the destination, so it runs before the installed manifest
  // is read.
  CORVI_TRY_STATUS(recover_installs(locks, installed_skills, state_path));
  // A state file that cannot be read stops the install before anything moves.
  CORVI_TRY_STATUS(skill_state::read_state(state_path));
  const std::string folder_key = text::decode_lossy(name.native());
  // An entry may be filed under the old id, the folder name or the new id, and all three are
  // dropped. Replacing id "a" with id "b" in folder "notes" gives ["a", "notes", "b"]; repeats do
  // no harm, since erasing a missing key does nothing.
  Json stale_keys = Json::array();
  if (is_file(destination / "SKILL.md")) {
    CORVI_TRY_STATUS(corvi_files::reject_links(destination / "SKILL.md"));
    CORVI_TRY(installed, skill_manifest::parse_local_skill(destination));
    stale_keys.push_back(installed.id);
  }
  stale_keys.push_back(folder_key);
  stale_keys.push_back(manifest.id);

  staged_swap::Stage stage(installed_skills, name.native());
  CORVI_TRY_STATUS(corvi_files::copy_tree(source, stage.fresh()));
  // The source can change between the parse above and the copy, so the copy itself is checked
  // before it replaces anything.
  if (!is_file(stage.fresh() / "SKILL.md")) return fail("Skill source disappeared during installation.");
  return swap_in(locks, stage, Json{{"forget", stale_keys}}, state_path);
}

Status recover_installs(skill_locks::Locks& locks, const fs::path& installed_skills,
                        const fs::path& state_path) {
  // Past a damaged state file, into the state that replaced it.
  CORVI_TRY_STATUS(staged_swap::recover(installed_skills, [&](const Json& change) {
    return damaged_file::past_report([&] { return apply_state_change(locks, state_path, change); });
  }));
  // Reached only when the recovery above succeeded, so old backups are judged against settled
  // folders.
  settle_old_backups(installed_skills);
  return {};
}

Status swap_in(skill_locks::Locks& locks, staged_swap::Stage& stage, const Json& change,
               const fs::path& state_path) {
  // Unlike recovery, this does not go past a damaged state file: the report fails the change, and
  // the swap with it.
  auto swapped = stage.run(change, [&](const Json& c) { return apply_state_change(locks, state_path, c); });
  if (!swapped) {
    const staged_swap::Failure& failure = swapped.error();
    // Without an undo error the cause is the whole message; with one, the caller also learns that
    // the earlier Skill could not be put back.
    if (!failure.undo_error) return fail(failure.cause);
    return failf("{}; failed to restore Skill: {}", failure.cause, *failure.undo_error);
  }
  // The new Skill stands; only a hidden leftover remains, removed by the next recovery.
  if (swapped->cleanup_error)
    logging::linef("Corvi: Skill installed, but cleanup failed: {}: {}",
                   path_safety::display_path(stage.target()), *swapped->cleanup_error);
  return {};
}

std::optional<fs::path> find_extracted_skill_root(const fs::path& folder) {
  // The folder itself wins over its sub-folders. Among several sub-folders with a SKILL.md, the
  // first in directory order is taken, and that order is unspecified.
  if (present(folder / "SKILL.md")) return folder;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return std::nullopt;
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    if (error) break;
    std::error_code status_error;
    if (fs::is_directory(fs::status(it->path(), status_error)) && present(it->path() / "SKILL.md"))
      return it->path();
  }
  return std::nullopt;
}

}  // namespace skill_install
