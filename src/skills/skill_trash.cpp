/*
 * Moves installed Skill folders into the trash, lists what lies there and removes it for good.
 * Deleting looks the Skill up through the catalogue, holds the lock on its folder, renames the
 * folder, writes a JSON note into it and then drops its entry from the state file. Listing joins
 * each folder's note with its manifest, or with the state file when the folder has no SKILL.md.
 * Listing and both kinds of removal first call skill_trash_root, so a trash that does not exist
 * yet is created and read as empty.
 */
#include "skills/skill_trash.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <vector>

#include "common/fd_io.h"
#include "common/log.h"
#include "common/skill_manifest.h"
#include "common/text.h"
#include "common/timestamps.h"
#include "files/confined_open.h"
#include "files/file_reads.h"
#include "files/path_safety.h"
#include "skills/skill_catalogue.h"
#include "skills/skill_state.h"

namespace skill_trash {
namespace fs = std::filesystem;
namespace {

// Passed to unlinkat and openat through data(), which needs a terminating zero: the view has to
// keep covering a whole string literal.
constexpr std::string_view kMetadata = ".corvi-deleted.json";

// The text is handed back as the note holds it, with no check that it is a time. An unreadable
// file, a missing one, broken JSON and a "deletedAt" that is no string all give none, so a bad
// note costs the listing a date and not the entry.
std::optional<std::string> trash_metadata_deleted_at(const fs::path& folder) {
  auto bytes = file_reads::read_if_exists(folder / kMetadata);
  // Two cases: the read failed, or it succeeded and found no file.
  if (!bytes || !*bytes) return std::nullopt;
  auto parsed = json_policy::parse(**bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto found = parsed->find("deletedAt");
  if (found == parsed->end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Follows links, so a link to a folder counts as a folder. A missing path or a failed lookup gives
// false.
bool is_folder(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(fs::status(path, error));
}

// The trash's folders in listing order.
Result<std::vector<fs::path>> trash_entries(const fs::path& trash) {
  std::vector<fs::path> entries;
  std::error_code error;
  fs::directory_iterator it(trash, error);
  if (error)
    return failf("failed to read Skill trash {}: {}", path_safety::display_path(trash), error.message());
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    if (error) return failf("failed to read Skill trash entry: {}", error.message());
    entries.push_back(it->path());
  }
  // A failed increment turns the iterator into the end iterator and leaves the loop, so the error
  // has to be looked at here too; without this a listing cut short would pass for a complete one.
  if (error) return failf("failed to read Skill trash entry: {}", error.message());
  return entries;
}

// The trash note in the trashed folder, made beneath the folder's descriptor
// without following a link: whatever the Skill left under its name (a link to
// a file elsewhere among them) is replaced, never written through.
Status write_note(const fs::path& trash, const fs::path& folder, std::string_view note) {
  // O_PATH is enough to serve as the base of the two calls below, and both then act on this very
  // folder even if its path is renamed meanwhile.
  CORVI_TRY(held, confined_open::open_inside(trash, folder, {.flags = O_PATH | O_DIRECTORY}));
  // A missing note is the usual case and no error. With flags 0 a directory under the note's name
  // is not removed, and the call fails.
  if (::unlinkat(held.get(), kMetadata.data(), 0) != 0 && errno != ENOENT) return fail(errno_text());
  // O_EXCL makes the open fail if something took the name again after the unlink.
  const UniqueFd out(
      ::openat(held.get(), kMetadata.data(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out) return fail(errno_text());
  return fd_io::write_all(out.get(), note);
}

}  // namespace

Result<fs::path> skill_trash_root(const fs::path& installed_skills) {
  const fs::path trash = installed_skills / ".Trash";
  std::error_code error;
  fs::create_directories(trash, error);
  if (error)
    return failf("failed to create Skill trash directory {}: {}", path_safety::display_path(trash),
                 error.message());
  return trash;
}

// The Skill's folder name need not equal its id: the catalogue finds the folder, the lock and the
// trash use the folder's name, and the note and the state entry use the id.
Result<Json> delete_local_skill(skill_locks::Locks& locks, const fs::path& installed_skills,
                                const fs::path& state_path, const std::string& skill_id) {
  const Json state = skill_state::load_skill_enabled_state(state_path);
  CORVI_TRY(manifests,
            skill_catalogue::load_local_skill_manifests_from_root(installed_skills, "vadudoze", state));
  CORVI_TRY(folder, skill_catalogue::local_skill_dir_in_roots(manifests, skill_id, installed_skills,
                                                              installed_skills));
  if (!is_folder(folder)) return failf("installed Skill {} was not found.", skill_id);
  CORVI_TRY(canonical, path_safety::canonical_descendant(installed_skills, folder, "installed Skill"));
  CORVI_TRY(trash, skill_trash_root(installed_skills));
  const std::string deleted_at = current_timestamp();
  if (canonical.filename().empty()) return fail("Missing Skill folder name");
  // Catalogue installs hold the same locks under the id they use as folder name, so neither can
  // work on the folder during the other. The hold lasts until the function returns.
  CORVI_TRY(held, locks.hold(canonical.filename().native()));
  fs::path target = trash / text::decode_lossy(canonical.filename().native());
  std::error_code error;
  // symlink_status also sees a dangling link as a taken name. The test matters because a rename
  // onto an empty folder would replace it. With "notes" already in the trash, the second one
  // becomes "notes-" plus the milliseconds since the epoch.
  if (fs::exists(fs::symlink_status(target, error)))
    target += "-" + std::to_string(
                        static_cast<std::uint64_t>(system_time_millis(std::chrono::system_clock::now())));
  fs::rename(canonical, target, error);
  if (error) return failf("failed to move Skill {} to trash: {}", skill_id, error.message());
  const std::string metadata = Json{{"deletedAt", deleted_at}, {"skillId", skill_id}}.dump(2);
  CORVI_TRY_STATUS(with_context(write_note(trash, target, metadata), "failed to write Skill trash metadata"));
  // Last, once the folder has left the installed Skills: a rename that fails returns above and
  // leaves the Skill with its switch and recorded version.
  CORVI_TRY_STATUS(skill_state::update(
      locks, state_path, [&](Json& current) { skill_state::remove_skill_enabled_state(current, skill_id); }));
  return Json{{"ok", true}, {"skillId", skill_id}, {"trashedAt", deleted_at}};
}

Result<Json> list_trashed_skills(const fs::path& installed_skills, const fs::path& state_path) {
  CORVI_TRY(trash, skill_trash_root(installed_skills));
  const Json state = skill_state::load_skill_enabled_state(state_path);
  Json items = Json::array();
  std::error_code error;
  if (fs::exists(fs::status(trash, error))) {
    CORVI_TRY(entries, trash_entries(trash));
    for (const fs::path& entry : entries) {
      if (!is_folder(entry)) continue;
      const std::string raw_name = entry.filename().native();
      std::string id = text::is_valid_utf8(raw_name) ? raw_name : "deleted-skill";
      std::string display_name = id;
      std::error_code status_error;
      if (fs::exists(fs::status(entry / "SKILL.md", status_error))) {
        auto manifest = skill_manifest::parse_local_skill(entry);
        // One damaged Skill in the trash must not hide the rest of it.
        if (!manifest) {
          logging::linef("Corvi: listing trashed Skill {} without its manifest: {}",
                         path_safety::display_path(entry), manifest.error());
        } else {
          display_name = manifest->display_name;
        }
        // For a name that is not UTF-8 this puts its lossy decoding in place of "deleted-skill".
        id = text::decode_lossy(raw_name);
      } else if (state.is_object() && state.contains(id) && state[id].is_object() &&
                 state[id].contains("displayName") && state[id]["displayName"].is_string()) {
        display_name = state[id]["displayName"].get<std::string>();
      }
      const auto deleted_at = trash_metadata_deleted_at(entry);
      items.push_back(Json{{"deletedAt", deleted_at ? Json(*deleted_at) : Json(nullptr)},
                           {"displayName", display_name},
                           {"id", id},
                           {"path", path_safety::display_path(entry)}});
    }
  }
  // An entry without a date gets the empty string, which sorts below any other text and so lands
  // at the end.
  const auto key = [](const Json& item) {
    return item["deletedAt"].is_string() ? item["deletedAt"].get<std::string>() : std::string();
  };
  // Dates are compared as text, in descending order; entries with equal keys stay in listing
  // order.
  std::stable_sort(items.begin(), items.end(), [&](const Json& a, const Json& b) { return key(a) > key(b); });
  return Json{{"skills", std::move(items)}, {"trashRoot", path_safety::display_path(trash)}};
}

Result<Json> permanently_delete_trashed_skill(const fs::path& installed_skills, const std::string& name) {
  CORVI_TRY(trash, skill_trash_root(installed_skills));
  std::vector<fs::path> entries;
  {
    std::error_code error;
    fs::directory_iterator it(trash, error);
    if (error) return fail(error.message());
    for (const fs::directory_iterator end; it != end; it.increment(error)) {
      if (error) return fail(error.message());
      entries.push_back(it->path());
    }
    if (error) return fail(error.message());
  }
  // The name is compared with the folder's real entries and never joined to a path, so one such as
  // "../notes" matches nothing.
  const auto found = std::ranges::find_if(entries, [&](const fs::path& entry) {
    const std::string raw = entry.filename().native();
    return text::is_valid_utf8(raw) && raw == name;
  });
  if (found == entries.end() || !is_folder(*found)) return failf("trashed Skill {} was not found.", name);
  CORVI_TRY(canonical, path_safety::canonical_descendant(trash, *found, "trashed Skill"));
  std::error_code error;
  fs::remove_all(canonical, error);
  if (error) return failf("failed to permanently delete Skill {}: {}", name, error.message());
  return Json{{"ok", true}, {"skillId", name}};
}

// Stops at the first folder that fails; those removed before it stay removed. Loose files in the
// trash are left alone and not counted.
Result<Json> empty_skill_trash(const fs::path& installed_skills) {
  CORVI_TRY(trash, skill_trash_root(installed_skills));
  std::error_code error;
  std::size_t deleted = 0;
  if (fs::exists(fs::status(trash, error))) {
    CORVI_TRY(entries, trash_entries(trash));
    for (const fs::path& entry : entries) {
      if (!is_folder(entry)) continue;
      CORVI_TRY(canonical, path_safety::canonical_descendant(trash, entry, "trashed Skill"));
      fs::remove_all(canonical, error);
      if (error)
        return failf("failed to delete trashed Skill {}: {}", path_safety::display_path(canonical),
                     error.message());
      ++deleted;
    }
  }
  return Json{{"deleted", deleted}, {"ok", true}};
}

}  // namespace skill_trash
