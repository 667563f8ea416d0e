#pragma once
// The workspace files beside the conversation database: the index
// "workspace-index.json" listing every session by its summary, and one file
// per session body in "sessions", named by the SHA-256 digest of its own
// bytes, so an unchanged session is never written again. Every operation that
// touches them holds the workspace lock; the load also splits the older single-file
// snapshot once and repairs an index an interrupted save left behind.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_policy.h"
#include "common/result.h"
#include "storage/store_lock.h"

namespace workspace_store {

// A member of an object read alone: absent (or a value that is no object)
// reads as null. Whole values compare with json_policy::same, where an absent
// member differs from a null one; this is the one place an absence is null.
const Json& member(const Json& object, std::string_view key);

// True when the value is an object with that member.
bool has_member(const Json& object, std::string_view key);
// Both are texts and the candidate is the greater, byte for byte (a proper
// prefix being the smaller).
bool later_text(const Json& candidate, const Json& current);

// A file's JSON value; "failed to read workspace {}: {}", "invalid workspace JSON {}: {}".
Result<Json> read(const std::filesystem::path& file);
// The index beside the snapshot path, at format version 2 with a valid session
// list. A damaged one is kept aside and the read fails once with kIndexSetAside.
Result<Json> read_index(const std::filesystem::path& snapshot);
inline constexpr std::string_view kIndexSetAside = "workspace_index_set_aside";
// A session file reconciliation could not read, kept aside while the others
// are brought in; initialisation reports it once.
inline constexpr std::string_view kSessionSetAside = "workspace_session_set_aside";
// The value's "sessions" array once its ids and titles are valid.
Result<const Json*> sessions(const Json& workspace);
// The members of a session that the index keeps, with its queued-message count.
Json summary(const Json& session);
// 64 hexadecimal digits (either case) and ".json".
bool is_session_file_name(std::string_view name);
// The session file an index entry names (nothing on disk is examined).
Result<std::filesystem::path> session_path(const std::filesystem::path& snapshot, const Json& entry);
// The stored session with the entry's summary members laid over it.
Result<Json> read_session(const std::filesystem::path& snapshot, const Json& entry);

// One session of the index, for the account the index belongs to.
Result<Json> load_session(store_lock::Locks& locks, const std::filesystem::path& snapshot,
                          std::string_view id, const Json& account);
// Splits a snapshot into session files and the index; answers
// {"ok", "path", "bytesWritten"}. save_locked expects the workspace lock held.
Result<Json> save(store_lock::Locks& locks, const std::filesystem::path& snapshot, Json value);
Result<Json> save_locked(const std::filesystem::path& snapshot, Json value);
// {"snapshot", "path"}: the index with the active session complete and the
// others as summaries; null when nothing is stored.
Result<Json> load(store_lock::Locks& locks, const std::filesystem::path& snapshot);

// A file of the sessions folder that the index does not name, written whole
// (its name is the digest of its bytes) and holding JSON.
struct UnreferencedFile {
  std::string name;
  Json content;
  std::optional<std::filesystem::file_time_type> modified;
};
// Every such file; an unlistable folder or an unreadable entry is passed over.
std::vector<UnreferencedFile> unreferenced_session_files(
    const std::filesystem::path& snapshot, const std::set<std::string, std::less<>>& referenced);

}  // namespace workspace_store
