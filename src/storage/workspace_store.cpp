/*
 * Keeps a workspace as one index and a body file per session, and reads either back. A save checks
 * the session list, writes the bodies not yet on disk, replaces the index, and last removes
 * session files the new index does not name; stopping before the index is replaced leaves the old
 * index with its files. Reading goes from an index entry to its file and lays the entry's summary
 * over the body. load_session and save take the workspace lock and claim the folder first;
 * save_locked and the plain readers leave that to their caller.
 */
#include "storage/workspace_store.h"

#include <cctype>
#include <map>
#include <utility>

#include "common/crypto.h"
#include "common/damaged_file.h"
#include "common/text.h"
#include "files/path_safety.h"
#include "files/private_files.h"
#include "storage/storage_files.h"
#include "storage/store_lock.h"
#include "storage/store_owner.h"
#include "storage/workspace_paths.h"

namespace workspace_store {

namespace fs = std::filesystem;
using json_policy::same;
using path_safety::display_path;

namespace {

// Copied as they stand from a session into its index entry. queuedMessageCount is not listed
// because summary() works it out. A member added here also belongs in the list below if a loaded
// session is to take it from the index rather than from its body.
constexpr std::string_view kSummaryMembers[] = {
    "id",        "title",  "corviAvatar",          "modelId",         "modelUnavailable", "createdAt",
    "updatedAt", "status", "serverConversationId", "backgroundAgents"};
// What read_session lays over the stored body: the summary but its status.
constexpr std::string_view kOverlaidMembers[] = {
    "id",        "title",     "corviAvatar",          "modelId",         "modelUnavailable",
    "createdAt", "updatedAt", "serverConversationId", "backgroundAgents"};

std::string digest_name(std::string_view bytes) {
  return crypto::sha256_hex(bytes) + ".json";
}

// Sets `key` of `target` to a copy of `source`'s, or removes it when `source` lacks it.
void copy_or_remove(Json& target, const Json& source, std::string_view key) {
  if (has_member(source, key)) {
    target[std::string(key)] = source.at(std::string(key));
  } else {
    // Erased rather than set to null, since json_policy::same tells an absent member from a null
    // one.
    target.erase(std::string(key));
  }
}

// A file named by the digest of `bytes` is trusted only while it holds them:
// a damaged or cut one is written again.
bool holds(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  // The size is compared first, so a missing or cut file is settled without reading it.
  const auto size = fs::file_size(path, ec);
  if (ec || size != bytes.size()) return false;
  const auto stored = storage_files::read_whole_file(path);
  return stored && *stored == bytes;
}

// Best effort: a file that cannot be listed or removed does not fail the save, and the next save
// tries it again. `live` must be the names in the index already on disk.
void collect_garbage(const fs::path& snapshot, const std::set<std::string, std::less<>>& live) {
  std::error_code ec;
  fs::directory_iterator it(workspace_paths::sessions_dir(snapshot), ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const std::string name = text::decode_lossy(it->path().filename().string());
    // A file whose name is not of the digest form stays, whatever it holds.
    if (live.contains(name) || !is_session_file_name(name)) continue;
    std::error_code ignored;
    fs::remove(it->path(), ignored);
  }
}

}  // namespace

bool has_member(const Json& object, std::string_view key) {
  return object.is_object() && object.contains(key);
}

bool later_text(const Json& candidate, const Json& current) {
  return candidate.is_string() && current.is_string() &&
         candidate.get_ref<const std::string&>() > current.get_ref<const std::string&>();
}

const Json& member(const Json& object, std::string_view key) {
  // Static, so the reference returned for an absent member stays valid after the call. A reference
  // to a found member lives only as long as `object` is left unchanged.
  static const Json kNull = nullptr;
  if (!object.is_object()) return kNull;
  const auto found = object.find(key);
  return found == object.end() ? kNull : *found;
}

Result<Json> read(const fs::path& file) {
  auto bytes = storage_files::read_whole_file(file);
  if (!bytes) return failf("failed to read workspace {}: {}", display_path(file), bytes.error());
  auto value = json_policy::parse(*bytes);
  if (!value) return failf("invalid workspace JSON {}: {}", display_path(file), value.error());
  return std::move(*value);
}

Result<Json> read_index(const fs::path& snapshot) {
  const fs::path file = workspace_paths::index_path(snapshot);
  auto bytes = storage_files::read_whole_file(file);
  if (!bytes) return failf("failed to read workspace {}: {}", display_path(file), bytes.error());
  auto index = json_policy::parse(*bytes);
  // Set aside as damaged are text that does not parse, an index without formatVersion, and one at
  // version 2 with a bad session list, such as an empty array. A formatVersion of 3 or "2" fails
  // too but leaves the file in place, and a file that cannot be read fails before either case.
  std::string damage = index ? "it has no format version" : index.error();
  if (const Json& version = index ? member(*index, "formatVersion") : Json(); !version.is_null()) {
    // Another format is left as it is, for the build that wrote it.
    if (!version.is_number_integer() || version.get<std::int64_t>() != 2)
      return fail("unsupported workspace index version");
    auto listed = sessions(*index);
    if (listed) return std::move(*index);
    damage = std::move(listed.error());
  }
  CORVI_TRY(kept, damaged_file::keep_aside(file,
                                           {.code = kIndexSetAside,
                                            .what = "the workspace index",
                                            .then = "the workspace starts again without it"},
                                           damage));
  return fail(std::move(kept.report));
}

// The pointer leads into `workspace`, so the caller must keep that value alive and its "sessions"
// member in place while using it.
Result<const Json*> sessions(const Json& workspace) {
  const Json& list = member(workspace, "sessions");
  if (!list.is_array()) return fail("workspace sessions must be an array");
  if (list.empty()) return fail("workspace must contain a session");
  std::set<std::string, std::less<>> seen;
  for (const Json& session : list) {
    const Json& id = member(session, "id");
    if (!id.is_string() || id.get_ref<const std::string&>().empty())
      return fail("invalid workspace session id");
    // Ids must be unique because save_locked looks up stored entries by id and load_session
    // answers with the first match.
    if (!seen.insert(id.get<std::string>()).second || !member(session, "title").is_string())
      return fail("invalid or duplicate workspace session");
  }
  return &list;
}

Json summary(const Json& session) {
  Json out = Json::object();
  for (const std::string_view key : kSummaryMembers) {
    if (has_member(session, key)) out[std::string(key)] = session.at(std::string(key));
  }
  const Json& queued = member(session, "queuedMessages");
  const Json& count = member(session, "queuedMessageCount");
  // A queue that is present is counted afresh; the carried count serves sessions without their
  // body. Three queued messages beside a count of 7 give 3, no queue and a count of 7 give 7, and
  // a count of -1 is dropped.
  if (queued.is_array()) {
    out["queuedMessageCount"] = queued.size();
  } else if (count.is_number_unsigned() || (count.is_number_integer() && count.get<std::int64_t>() >= 0)) {
    out["queuedMessageCount"] = count;
  }
  return out;
}

bool is_session_file_name(std::string_view name) {
  // 64 digits and the five characters of ".json" make 69. With only digits before the suffix, a
  // name holds no separator or "..", which lets session_path join it to the folder.
  if (name.size() != 69 || !name.ends_with(".json")) return false;
  for (const char c : name.substr(0, 64)) {
    // The cast matters: isxdigit is undefined for a negative char other than EOF.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

Result<fs::path> session_path(const fs::path& snapshot, const Json& entry) {
  const Json& file = member(entry, "file");
  if (!file.is_string()) return fail("missing workspace session file");
  const std::string& name = file.get_ref<const std::string&>();
  if (!is_session_file_name(name)) return fail("invalid workspace session file");
  return workspace_paths::sessions_dir(snapshot) / name;
}

Result<Json> read_session(const fs::path& snapshot, const Json& entry) {
  CORVI_TRY(path, session_path(snapshot, entry));
  CORVI_TRY(value, read(path));
  if (!same(member(value, "id"), member(entry, "id")) || !member(value, "events").is_array())
    return fail("workspace session content does not match its index");
  // The overlay below sets members but removes none, so a modelUnavailable stored in the body
  // would otherwise stay beside the entry's modelId and mark the wrong model.
  if (member(entry, "modelId").is_string() && !has_member(entry, "modelUnavailable"))
    value.erase("modelUnavailable");
  for (const std::string_view key : kOverlaidMembers) {
    if (has_member(entry, key)) value[std::string(key)] = entry.at(std::string(key));
  }
  return value;
}

Result<Json> load_session(store_lock::Locks& locks, const fs::path& snapshot, std::string_view id,
                          const Json& account) {
  return locks.workspace.run([&]() -> Result<Json> {
    CORVI_TRY_STATUS(store_owner::claim(snapshot.parent_path()));
    CORVI_TRY(index, read_index(snapshot));
    // Checked under the same lock as the read, so the sessions searched belong to the account just
    // compared.
    if (!same(member(index, "account"), account)) return fail("workspace account changed");
    for (const Json& entry : index["sessions"]) {
      const Json& entry_id = member(entry, "id");
      if (entry_id.is_string() && entry_id.get_ref<const std::string&>() == id)
        return read_session(snapshot, entry);
    }
    return fail("workspace session not found");
  });
}

Result<Json> save(store_lock::Locks& locks, const fs::path& snapshot, Json value) {
  return locks.workspace.run([&]() -> Result<Json> {
    // The folder is made first, so the store is claimed before anything is
    // written: two processes starting together cannot both write in it.
    CORVI_TRY_STATUS(storage_files::create_private_directories(snapshot.parent_path()));
    CORVI_TRY_STATUS(store_owner::claim(snapshot.parent_path()));
    return save_locked(snapshot, std::move(value));
  });
}

// Each session goes one of two ways: with its history loaded, its body is stored under its digest;
// without it, the file named by the previous index is kept. An absent historyLoaded counts as
// loaded, since only an explicit false is matched.
Result<Json> save_locked(const fs::path& snapshot, Json value) {
  CORVI_TRY(list, sessions(value));
  const fs::path index_file = workspace_paths::index_path(snapshot);
  std::optional<Json> previous;
  // An index that cannot be used ends the save here, before any session file is written or
  // removed.
  if (storage_files::entry_exists(index_file)) {
    CORVI_TRY(read_back, read_index(snapshot));
    previous = std::move(read_back);
  }
  const bool same_account = previous && same(member(*previous, "account"), member(value, "account"));
  // The pointers lead into *previous, which must not be moved or changed while they are in use.
  // The map stays empty for another account, so its bodies are not taken over.
  std::map<std::string, const Json*, std::less<>> previous_entries;
  if (same_account) {
    for (const Json& entry : (*previous)["sessions"])
      previous_entries.emplace(entry["id"].get<std::string>(), &entry);
  }

  std::uint64_t bytes_written = 0;
  Json kept = Json::array();
  for (const Json& session : *list) {
    Json entry = summary(session);
    const auto found = previous_entries.find(session.at("id").get_ref<const std::string&>());
    const Json* before = found == previous_entries.end() ? nullptr : found->second;
    // The model the user did not change stays the one stored.
    if (same(member(session, "modelSelectionChanged"), Json(false)) && before != nullptr &&
        member(*before, "modelId").is_string()) {
      // With "m1" stored and "m2" sent beside modelSelectionChanged false, the entry gets "m1". An
      // absent modelSelectionChanged is not false, so then "m2" is kept.
      entry["modelId"] = before->at("modelId");
      copy_or_remove(entry, *before, "modelUnavailable");
    }
    if (!same(member(session, "historyLoaded"), Json(false))) {
      if (!member(session, "events").is_array()) return fail("workspace session events must be an array");
      Json body = session;
      // These members steer the save or are derived; left in, they would change the digest of a
      // body that is otherwise the same.
      for (const char* key : {"historyLoaded", "queuedMessageCount", "modelSelectionChanged"})
        body.erase(key);
      // The body takes the model settled for the entry, so the file and the index agree.
      copy_or_remove(body, entry, "modelId");
      copy_or_remove(body, entry, "modelUnavailable");
      const std::string bytes = json_policy::canonical(body);
      entry["file"] = digest_name(bytes);
      CORVI_TRY(path, session_path(snapshot, entry));
      if (!holds(path, bytes)) {
        CORVI_TRY_STATUS(private_files::atomic_write_private_file(path, bytes));
        bytes_written += bytes.size();
      }
      kept.push_back(std::move(entry));
    } else if (before != nullptr) {
      // Checked before the entry is kept, so that the new index does not name a file that is gone.
      CORVI_TRY(path, session_path(snapshot, *before));
      std::error_code ec;
      if (!fs::is_regular_file(path, ec)) return fail("stored workspace session is missing");
      // The file is kept even when the title changed: the entry carries the new title, and
      // read_session lays it over the old body.
      entry["file"] = before->at("file");
      kept.push_back(std::move(entry));
    } else if (!same_account) {
      // When the index is this account's own, an unloaded session it does not list is left out of
      // the new index instead of failing the save.
      return fail("cannot save an unloaded session without its stored body");
    }
  }
  // Can still happen after the check at the start, when each session was left out as unknown to
  // the index.
  if (kept.empty()) return fail("workspace must contain a session");

  std::set<std::string, std::less<>> live;
  for (const Json& entry : kept)
    live.insert(entry["file"].get<std::string>());
  // `list` and the sessions it led to are replaced here and must not be used below.
  value["sessions"] = std::move(kept);
  // Set before the comparison, or a value passed without a version would differ from the stored
  // index each time. A save that changes nothing writes no file and reports 0 bytes.
  value["formatVersion"] = 2;
  if (!previous || !same(value, *previous)) {
    const std::string bytes = json_policy::canonical(value);
    CORVI_TRY_STATUS(private_files::atomic_write_private_file(index_file, bytes));
    bytes_written += bytes.size();
  }
  collect_garbage(snapshot, live);

  Json report = Json::object();
  report["ok"] = true;
  report["path"] = display_path(index_file);
  report["bytesWritten"] = bytes_written;
  return report;
}

std::vector<UnreferencedFile> unreferenced_session_files(
    const fs::path& snapshot, const std::set<std::string, std::less<>>& referenced) {
  std::vector<UnreferencedFile> files;
  std::error_code ec;
  fs::directory_iterator it(workspace_paths::sessions_dir(snapshot), ec);
  if (ec) return files;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = text::decode_lossy(it->path().filename().string());
    if (referenced.contains(name) || !is_session_file_name(name)) continue;
    // An unreadable time does not drop the file; its `modified` is just empty.
    std::error_code time_error;
    const auto modified = fs::last_write_time(it->path(), time_error);
    const auto bytes = storage_files::read_whole_file(it->path());
    if (!bytes || digest_name(*bytes) != name) continue;
    auto content = json_policy::parse(*bytes);
    if (!content) continue;
    files.push_back({std::move(name), std::move(*content),
                     time_error ? std::nullopt : std::optional<fs::file_time_type>(modified)});
  }
  return files;
}

}  // namespace workspace_store
