// The whole workspace for the interface, with the one-time split of the older
// single-file snapshot and the repair of an index that an interrupted save
// left behind a newer session file.
#include <map>
#include <set>
#include <utility>

#include "common/damaged_file.h"
#include "common/text.h"
#include "files/path_safety.h"
#include "files/private_files.h"
#include "storage/storage_files.h"
#include "storage/store_lock.h"
#include "storage/store_owner.h"
#include "storage/workspace_paths.h"
#include "storage/workspace_store.h"

namespace workspace_store {

namespace fs = std::filesystem;
using json_policy::same;

namespace {

// Index paths whose legacy snapshot this process moved aside: their backup
// outlives at least the run that made it.
struct MigratedThisProcess {
  // Guards index_paths. load_locked takes it while load already holds the workspace lock, so the
  // order is workspace first, then this one.
  store_lock::OperationLock lock;
  std::set<fs::path> index_paths;
};

MigratedThisProcess& MIGRATED_THIS_PROCESS() {
  static auto* migrated = new MigratedThisProcess;
  return *migrated;
}

// Empty when the file is missing or its time cannot be read; repair() then lets the updatedAt
// comparison decide alone.
std::optional<fs::file_time_type> modified_time(const fs::path& path) {
  std::error_code ec;
  const auto time = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return time;
}

// All sessions are checked before save_locked is called, so a malformed one stops the split before
// anything is written. The legacy file itself stays in place; load_locked moves it aside later.
Status split_legacy(const fs::path& snapshot) {
  CORVI_TRY(legacy, read(snapshot));
  CORVI_TRY(list, sessions(legacy));
  for (const Json& session : *list) {
    if (!member(session, "events").is_array()) return fail("invalid legacy workspace session events");
  }
  CORVI_TRY_STATUS(save_locked(snapshot, std::move(legacy)));
  return {};
}

// The latest orphan per session id: whole, JSON with a string id and an
// events array, and with a readable modification time.
std::map<std::string, UnreferencedFile, std::less<>> orphans(const fs::path& snapshot, const Json& index) {
  std::set<std::string, std::less<>> referenced;
  for (const Json& entry : index.at("sessions")) {
    if (const Json& file = member(entry, "file"); file.is_string())
      referenced.insert(file.get<std::string>());
  }
  std::map<std::string, UnreferencedFile, std::less<>> latest;
  for (UnreferencedFile& file : unreferenced_session_files(snapshot, referenced)) {
    const Json& id = member(file.content, "id");
    // A file without a modification time cannot be ranked against others or against the indexed
    // file, so it is passed over.
    if (!file.modified || !id.is_string() || !member(file.content, "events").is_array()) continue;
    const auto taken = latest.find(id.get_ref<const std::string&>());
    // With equal times the file met first stays, since only a strictly newer one replaces it.
    if (taken == latest.end()) {
      latest.emplace(id.get<std::string>(), std::move(file));
    } else if (*file.modified > *taken->second.modified) {
      taken->second = std::move(file);
    }
  }
  return latest;
}

// Points entries at a newer orphan of their session; true when one moved.
bool repair(const fs::path& snapshot, Json& index) {
  const auto found = orphans(snapshot, index);
  if (found.empty()) return false;
  bool changed = false;
  for (Json& entry : index["sessions"]) {
    const Json& id = member(entry, "id");
    if (!id.is_string()) continue;
    const auto orphan = found.find(id.get_ref<const std::string&>());
    if (orphan == found.end()) continue;
    // An indexed file at least as new as the orphan wins at once. If the entry has no usable path,
    // or its file is missing, the orphan remains a candidate.
    if (const auto path = session_path(snapshot, entry)) {
      const auto indexed = modified_time(*path);
      if (indexed && *indexed >= *orphan->second.modified) continue;
    }
    const Json& content = orphan->second.content;
    // A newer file time is not enough: the content's own updatedAt must also be later than the
    // entry's, or the entry stays as it is.
    if (!later_text(member(content, "updatedAt"), member(entry, "updatedAt"))) continue;
    Json replaced = summary(content);
    replaced["file"] = orphan->second.name;
    // For these members the index has the last word over the session file. One the entry lacks is
    // erased, so an entry without modelUnavailable does not gain it from the orphan.
    for (const char* key : {"title", "corviAvatar", "modelId", "modelUnavailable"}) {
      if (entry.contains(key)) {
        replaced[key] = entry[key];
      } else {
        replaced.erase(key);
      }
    }
    entry = std::move(replaced);
    changed = true;
  }
  return changed;
}

// An entry that yields no path counts as missing, which keeps the legacy backup.
bool every_session_file_present(const fs::path& snapshot, const Json& index) {
  for (const Json& entry : index.at("sessions")) {
    const auto path = session_path(snapshot, entry);
    std::error_code ec;
    if (!path || !fs::is_regular_file(*path, ec)) return false;
  }
  return true;
}

Result<Json> load_locked(const fs::path& snapshot) {
  const fs::path index_file = workspace_paths::index_path(snapshot);
  Json answer = Json::object();
  // With neither an index nor a legacy snapshot there is no workspace yet: the answer is a null
  // snapshot and the path where the index would lie, and nothing is written.
  if (!storage_files::entry_exists(index_file)) {
    if (!storage_files::entry_exists(snapshot)) {
      answer["snapshot"] = nullptr;
      answer["path"] = path_safety::display_path(index_file);
      return answer;
    }
    CORVI_TRY_STATUS(split_legacy(snapshot));
  }
  CORVI_TRY(index, read_index(snapshot));
  // Kept so that the unrepaired index can be restored if writing the repaired one fails; the
  // answer then matches what is on disk.
  const Json original = index;
  // A repaired index that cannot be written is not used either.
  if (repair(snapshot, index) &&
      !private_files::atomic_write_private_file(index_file, json_policy::canonical(index)))
    index = original;

  const Json& requested = member(index, "activeSessionId");
  // The first session is the fallback when the requested id is absent, not a string, or names no
  // session in the list.
  Json active = index["sessions"].at(0).at("id");
  for (const Json& entry : index["sessions"]) {
    if (requested.is_string() && same(entry.at("id"), requested)) active = requested;
  }
  // Taken only now: adding the member may move the index's other members.
  index["activeSessionId"] = active;
  Json& entries = index["sessions"];

  const fs::path legacy_backup = workspace_paths::legacy_backup_path(snapshot);
  // Decided while the list still holds the index's entries, which name the session files; further
  // down it is replaced by what the interface is shown.
  const bool retire =
      storage_files::entry_exists(legacy_backup) && every_session_file_present(snapshot, index);

  Json shown = Json::array();
  // Only the active session is read from its file. The others carry empty events, and
  // historyLoaded set to false tells that apart from a session that really has none.
  for (const Json& entry : entries) {
    if (same(entry.at("id"), active)) {
      // A failure here returns before the legacy snapshot is renamed, so the next load still finds
      // it.
      CORVI_TRY(session, read_session(snapshot, entry));
      shown.push_back(std::move(session));
    } else {
      Json session = summary(entry);
      session["events"] = Json::array();
      session["historyLoaded"] = false;
      shown.push_back(std::move(session));
    }
  }
  entries = std::move(shown);

  MigratedThisProcess& migrated = MIGRATED_THIS_PROCESS();
  CORVI_TRY_STATUS(migrated.lock.run([&]() -> Status {
    std::error_code ec;
    // The load that renames the snapshot records the index path. A later load in the same process
    // finds the snapshot gone but the path recorded, and keeps the backup. In a new process the
    // set starts empty, so the first load that finds every session file present removes it.
    if (storage_files::entry_exists(snapshot)) {
      fs::rename(snapshot, legacy_backup, ec);
      if (ec) return failf("failed to back up legacy workspace: {}", ec.message());
      migrated.index_paths.insert(index_file);
    } else if (retire && !migrated.index_paths.contains(index_file)) {
      fs::remove(legacy_backup, ec);
      if (ec) return failf("failed to retire workspace backup: {}", ec.message());
    }
    return {};
  }));
  answer["snapshot"] = std::move(index);
  answer["path"] = path_safety::display_path(index_file);
  return answer;
}

}  // namespace

Result<Json> load(store_lock::Locks& locks, const fs::path& snapshot) {
  return locks.workspace.run([&]() -> Result<Json> {
    // Ownership is claimed before any workspace file is read, because loading can also write: it
    // may split, repair, rename or remove files.
    CORVI_TRY_STATUS(store_owner::claim(snapshot.parent_path()));
    CORVI_TRY_STATUS(damaged_file::reported(kIndexSetAside));
    return load_locked(snapshot);
  });
}

}  // namespace workspace_store
