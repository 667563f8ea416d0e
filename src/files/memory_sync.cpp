// The local side of the memory sync: a snapshot of the account's synced
// objects with the interface's bookkeeping, and a commit that changes one
// object only when neither it nor the stored sync state moved since that
// snapshot.
#include <sys/stat.h>

#include "common/json_policy.h"
#include "files/corvi_files.h"
#include "files/file_reads.h"
#include "files/memory_text.h"
#include "files/path_safety.h"
#include "files/private_files.h"
#include "files/user_profile.h"

namespace fs = std::filesystem;
using memory_text::kMaxFileBytes;

namespace corvi_files {
namespace {

// 64 << 20 is 67108864 bytes. The bound applies to the canonical text of a state being committed
// and to the stored file when it is read back.
constexpr std::size_t kMaxStateBytes = std::size_t{64} << 20;
constexpr std::string_view kStateFile = "sync-state.json";
constexpr std::string_view kDeletionsFile = "memory-deletions.json";

// True for an integer of zero or more, so callers can take it as uint64 afterwards. -1, 2.0 and
// null are all refused.
bool whole(const Json& value) {
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

Status check_state(const Json& state) {
  const auto invalid = [] { return fail("Invalid sync state"); };
  // The object test comes first so that nothing else is serialized. Together with the two member
  // checks below, a size of 2 means format and items are the only keys.
  if (!state.is_object() || json_policy::canonical(state).size() > kMaxStateBytes || state.size() != 2)
    return invalid();
  const Json& format = json_policy::member_or_null(state, "format");
  if (!whole(format) || format.get<std::uint64_t>() != 2 ||
      !json_policy::member_or_null(state, "items").is_object())
    return invalid();
  return {};
}

}  // namespace

Result<fs::path> CorviFiles::sync_account_path(std::string_view account_id, std::string_view file) const {
  return account_path(system_root_, account_id, file);
}

// Turns a synced name into its file and doubles as the name check: sync_commit calls it on every
// item just to see it succeed. Conflict copies are refused before memory_path is asked.
Result<fs::path> CorviFiles::sync_path(std::string_view account_id, std::string_view name) const {
  if (name == "dock") return sync_account_path(account_id, "dock.json");
  if (name == "profile") return profile_path(account_id);
  if (name.starts_with("memory/")) {
    const std::string_view rest = name.substr(7);
    if (rest.starts_with("conflicts/")) return fail("Conflict copies do not sync");
    return memory_path(account_id, rest);
  }
  return fail("Invalid sync name");
}

// A missing file reads as an empty object, so an account that never synced has the state {} both
// in the snapshot and in the commit's comparison.
Result<Json> CorviFiles::sync_read_json(std::string_view account_id, std::string_view file) const {
  CORVI_TRY(path, sync_account_path(account_id, file));
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return Json::object();
    return fail(errno_text());
  }
  const std::size_t limit = file == kStateFile ? kMaxStateBytes : kMaxFileBytes;
  if (!S_ISREG(status.st_mode) || static_cast<std::uint64_t>(status.st_size) > limit)
    return fail("Invalid memory sync metadata");
  // The limit is passed again because the file can grow after the stat above. It can also vanish
  // in between, which again gives {}. The open refuses a final link, which stat would have
  // followed.
  CORVI_TRY(bytes, file_reads::read_if_exists(path, limit, "Invalid memory sync metadata"));
  if (!bytes) return Json::object();
  auto parsed = json_policy::parse(*bytes);
  if (!parsed) return fail("Invalid memory sync metadata");
  return std::move(*parsed);
}

// None stands for an absent object, which differs from an empty text. sync_snapshot and
// sync_commit both read through here, so the content a client was given and the content it is
// checked against have the same form.
Result<std::optional<std::string>> CorviFiles::sync_content(const std::string& account_id,
                                                            std::string_view name) const {
  CORVI_TRY(path, sync_path(account_id, name));
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::optional<std::string>();
  if (name == "profile") {
    CORVI_TRY(profile, read_profile(account_id));
    // The profile is given in canonical form rather than as the file's bytes, so a change of
    // layout alone does not make a commit see it as changed.
    return std::optional<std::string>(json_policy::canonical(profile));
  }
  if (name != "dock") {
    // Dropping seven characters removes "memory/", so "memory/a.md" asks for "a.md". sync_path has
    // already refused every name without that prefix apart from profile and dock.
    CORVI_TRY(content, read_memory(account_id, std::string(name.substr(7))));
    return std::optional<std::string>(std::move(content));
  }
  if (::stat(path.c_str(), &status) != 0) return fail(errno_text());
  // read_text sets no bound of its own, so the size is checked before the Dock is read.
  if (static_cast<std::uint64_t>(status.st_size) > kMaxFileBytes) return fail("Memory object exceeds 1 MiB");
  CORVI_TRY(content, file_reads::read_text(path));
  return std::optional<std::string>(std::move(content));
}

Result<Json> CorviFiles::sync_snapshot(const std::string& account_id) const {
  CORVI_TRY(listed, list_memory(account_id));
  std::vector<std::string> names{"profile", "dock"};
  // Conflict copies are left out because sync_path refuses their names, and a single refusal would
  // fail the whole snapshot.
  for (const std::string& name : listed)
    if (!name.starts_with("conflicts/")) names.push_back("memory/" + name);
  Json files = Json::object();
  for (const std::string& name : names) {
    CORVI_TRY(content, sync_content(account_id, name));
    // An absent object gets no key in files; a commit on it then has to send an expectedContent
    // that is not a string.
    if (content) files[name] = std::move(*content);
  }
  CORVI_TRY(state, sync_read_json(account_id, kStateFile));
  CORVI_TRY(deletions, sync_read_json(account_id, kDeletionsFile));
  return Json{{"files", std::move(files)}, {"state", std::move(state)}, {"deletions", std::move(deletions)}};
}

// Checks the new state and its items, then the stored state, then the object, and only then
// writes. The object is written before the state, so a failure between the two leaves the old
// state stored beside the new content.
Status CorviFiles::sync_commit(const std::string& account_id, const Json& request) {
  const Json& state = json_policy::member_or_null(request, "state");
  CORVI_TRY_STATUS(check_state(state));
  const Json& items = state["items"];
  std::vector<std::string> keys;
  for (const auto& [key, item] : items.items())
    keys.push_back(key);
  // Sorted so that the first bad key in byte order decides which error is answered.
  std::ranges::sort(keys);
  for (const std::string& key : keys) {
    const Json& item = items[key];
    const Json& name = json_policy::member_or_null(item, "name");
    if (!name.is_string()) return fail("Invalid sync item");
    CORVI_TRY_STATUS(sync_path(account_id, name.get_ref<const std::string&>()));
    const Json& base = json_policy::member_or_null(item, "base");
    // A null base is valid but a missing one is not. member_or_null alone cannot tell them apart,
    // hence the contains test.
    const bool base_ok =
        item.contains("base") &&
        (base.is_null() || (base.is_string() && base.get_ref<const std::string&>().size() <= kMaxFileBytes));
    // With name, base and version all checked, a size of 3 rules out any further key.
    if (!whole(json_policy::member_or_null(item, "version")) || !base_ok || item.size() != 3)
      return fail("Invalid sync item");
  }

  CORVI_TRY(stored, sync_read_json(account_id, kStateFile));
  if (!json_policy::same(stored, json_policy::member_or_null(request, "expectedState")))
    return fail("Memory sync state changed; retry");

  // Without a name only the state is stored, and no object is touched.
  if (const Json& name_value = json_policy::member_or_null(request, "name"); name_value.is_string()) {
    const std::string& name = name_value.get_ref<const std::string&>();
    CORVI_TRY(current, sync_content(account_id, name));
    const Json& expected = json_policy::member_or_null(request, "expectedContent");
    // A string must equal the current content, and an absent object matches no string, not even
    // "". Anything else, such as null, demands that the object be absent.
    const bool unchanged =
        expected.is_string() ? current == expected.get_ref<const std::string&>() : !current;
    if (!unchanged) return fail("Memory changed during sync; retry");
    CORVI_TRY(path, sync_path(account_id, name));
    if (const Json& content = json_policy::member_or_null(request, "content"); content.is_string()) {
      const std::string& text = content.get_ref<const std::string&>();
      if (text.size() > kMaxFileBytes) return fail("Memory object exceeds 1 MiB");
      if (name == "dock" && !json_policy::parse(text)) return fail("Invalid synced Dock");
      if (name == "profile") {
        if (text.size() > 65536) return fail("User profile exceeds 64 KiB");
        auto parsed = json_policy::parse(text);
        if (!parsed) return fail("Invalid synced profile");
        // Normalizing only decides whether the profile is accepted; its result is dropped and the
        // text is written as it was sent.
        CORVI_TRY_STATUS(user_profile::normalize(std::move(*parsed)));
      }
      if (path.parent_path().empty()) return fail("Missing sync parent");
      CORVI_TRY_STATUS(mkdir(path.parent_path()));
      CORVI_TRY_STATUS(private_files::atomic_write_private_file(path, text));
    } else {
      // Content that is not a string means deletion. The conflict folder goes first, and a file
      // already gone counts as deleted.
      CORVI_TRY(root, memory_root(account_id));
      CORVI_TRY_STATUS(memory_text::remove_conflict_folder(root, name, false));
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(errno_text());
    }
  }

  CORVI_TRY(state_path, sync_account_path(account_id, kStateFile));
  if (state_path.parent_path().empty()) return fail("Missing sync account");
  CORVI_TRY_STATUS(mkdir(state_path.parent_path()));
  CORVI_TRY_STATUS(private_files::atomic_write_private_file(state_path, json_policy::canonical(state)));

  const Json& ack_name = json_policy::member_or_null(request, "ackName");
  const Json& ack_time = json_policy::member_or_null(request, "ackTimestamp");
  // The acknowledgement is optional. Object and state are already stored here, so a failure below
  // is reported without undoing them.
  if (!ack_name.is_string() || !whole(ack_time)) return {};
  CORVI_TRY(deletions, sync_read_json(account_id, kDeletionsFile));
  const Json& queued = json_policy::member_or_null(deletions, ack_name.get_ref<const std::string&>().c_str());
  // The entry leaves the queue only when its time matches. If 100 is acknowledged but the name was
  // queued again at 200, the later deletion stays.
  if (!whole(queued) || queued.get<std::uint64_t>() != ack_time.get<std::uint64_t>()) return {};
  deletions.erase(ack_name.get<std::string>());
  CORVI_TRY(queue_path, sync_account_path(account_id, kDeletionsFile));
  return private_files::atomic_write_private_file(queue_path, json_policy::canonical(deletions));
}

// The flag travels beside the result instead of inside it, so a Dock taken over during the pass is
// reported even when the snapshot fails. Passing false leaves the account that the poll serves as
// it was.
SyncOutcome<Json> CorviFiles::memory_sync_snapshot(const std::string& account_id) {
  // The snapshot sees the panel's latest Dock; a failed pass does not hold it up.
  const auto reconciled = dock_mirror_.reconcile(system_root_, account_id, false);
  return {sync_snapshot(account_id), reconciled && *reconciled};
}

SyncOutcome<std::monostate> CorviFiles::memory_sync_commit(const std::string& account_id,
                                                           const Json& request) {
  const bool dock = json_policy::member_or_null(request, "name") == "dock";
  bool changed = false;
  const auto reconcile = [&]() -> Status {
    CORVI_TRY(pass, dock_mirror_.reconcile(system_root_, account_id, false));
    changed = changed || pass;
    return {};
  };
  const auto run = [&]() -> Status {
    // This pass runs before the commit so that its content check sees a Dock the panel has just
    // written; the one after it carries the committed Dock to the shared folder. A failed commit
    // skips the second pass.
    if (dock) CORVI_TRY_STATUS(reconcile());
    CORVI_TRY_STATUS(sync_commit(account_id, request));
    if (dock) CORVI_TRY_STATUS(reconcile());
    return {};
  };
  const Status done = run();
  // changed keeps a true from either pass and is returned with failures too, since the first pass
  // may have altered the Dock before the commit was refused.
  return {done ? Result<std::monostate>() : Result<std::monostate>(std::unexpected(done.error())), changed};
}

Result<bool> CorviFiles::dock_mirror_reconcile(const std::string& account_id, bool remember) {
  return dock_mirror_.reconcile(system_root_, account_id, remember);
}

Result<bool> CorviFiles::dock_mirror_poll_pass() {
  return dock_mirror_.reconcile_remembered(system_root_);
}

Result<Json> memory_sync_snapshot(const framework::AppHandle& app, const std::string& account_id) {
  CORVI_TRY(outcome, with_files(app, &CorviFiles::memory_sync_snapshot, account_id));
  // Announced before the result is handed back, so listeners hear of the changed Dock even if the
  // snapshot itself failed.
  if (outcome.dock_changed) emit_memory_changed(app, Json(nullptr));
  return std::move(outcome.result);
}

Status memory_sync_commit(const framework::AppHandle& app, const std::string& account_id,
                          const Json& request) {
  CORVI_TRY(outcome, with_files(app, &CorviFiles::memory_sync_commit, account_id, request));
  // Must come before the error return below, or a refused commit would hide a Dock that the first
  // pass had already replaced.
  if (outcome.dock_changed) emit_memory_changed(app, Json(nullptr));
  if (!outcome.result) return fail(outcome.result.error());
  return {};
}

}  // namespace corvi_files
