#pragma once
// The conversation store: one SQLite database per installation holding every
// account's conversations with their events, the interface's workspace state,
// the baselines of reconciliation and every recovery copy. Each operation is a
// plain synchronous call that takes the database path, holds the store lock from
// start to end, opens its own connection and drops it before it returns.
// Writes carry the revision they were based on; a stale one is refused with a
// conflict the interface looks for ("conversation_conflict",
// "conversation_archived", "workspace_state_conflict"), never overwritten.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/json_policy.h"
#include "common/result.h"
#include "storage/store_lock.h"

namespace conversation_store {

// The key rows are filed under: "" for null, else the trimmed non-blank
// `corviUserId` text; anything else fails "invalid workspace account".
Result<std::string> account_key(const Json& account);

// Stored JSON text: compact, object members in byte order at every depth, so
// equal values give equal texts.
std::string encode(const Json& value);
Result<Json> decode(std::string_view text);

// Conversations. `keep` leading stored events stay; `events` follow them.
Result<std::int64_t> save(store_lock::Locks& locks, const std::filesystem::path& database,
                          const Json& account, const std::string& id, std::int64_t revision, const Json& meta,
                          std::uint64_t keep, std::span<const Json> events);
// Loads and listings answer JSON text built from the stored texts as they
// stand, each checked (stored_json, else the strict reader) but not parsed.
// {"events", "meta", "revision"} of a live conversation, else "conversation_not_found".
Result<std::string> load(store_lock::Locks& locks, const std::filesystem::path& database, const Json& account,
                         const std::string& id);
// [{"meta", "revision"}] of the live conversations, newest `updatedAt` first.
Result<std::string> list(store_lock::Locks& locks, const std::filesystem::path& database,
                         const Json& account);

// Archiving leaves a tombstone (only "serverConversationId" of the meta). It
// refuses every save but a first one (revision 0, keep 0), which brings the
// conversation back under its id when it is restored on Corvi-Server.
Result<std::int64_t> archive(store_lock::Locks& locks, const std::filesystem::path& database,
                             const Json& account, const std::string& id, std::int64_t expected_revision);
// [{"originalId", "id", "body"}] by conversation id, then hash.
Result<Json> archived_recoveries(store_lock::Locks& locks, const std::filesystem::path& database,
                                 const Json& account);

// The workspace state: {"recoveries", "revision", "state"}.
Result<Json> state(store_lock::Locks& locks, const std::filesystem::path& database, const Json& account);
Result<std::int64_t> save_state(store_lock::Locks& locks, const std::filesystem::path& database,
                                const Json& account, const Json& state, std::int64_t expected_revision);

// Backups: generation 0 is the newest of at most three.
std::filesystem::path backup_path(const std::filesystem::path& database, unsigned generation);
Status backup(store_lock::Locks& locks, const std::filesystem::path& database);
// [{"index", "modifiedAtEpochMs", "conversationCount"}] of the valid
// generations (the count leaves archived conversations out; null when unreadable).
Result<Json> list_backups(store_lock::Locks& locks, const std::filesystem::path& database);
// Puts a generation in place of the live files, which move into a recovery
// folder; answers that folder's path. Ends the wait of a set-aside database.
Result<std::string> restore_backup(store_lock::Locks& locks, const std::filesystem::path& database,
                                   std::uint64_t index);
// Ends the wait of a set-aside database without a restore: the history goes
// on from the new database, and the kept file and the backups stay.
Status dismiss_set_aside(store_lock::Locks& locks, const std::filesystem::path& database);

// Folds the workspace files beside `snapshot` into the database for the account.
Status reconcile(store_lock::Locks& locks, const std::filesystem::path& database,
                 const std::filesystem::path& snapshot, const Json& account);

// Carries a snapshot of the interface's browser storage into an account that
// has nothing stored yet, while no workspace files exist; true when it wrote.
Result<bool> import_local_snapshot(store_lock::Locks& locks, const std::filesystem::path& database,
                                   const std::filesystem::path& snapshot_file, const Json& account,
                                   const Json& snapshot);

// What opening an account's workspace runs first: reconciliation of the files
// beside `snapshot`, then a backup. While a set-aside database awaits a
// restore it fails with that report and does neither; a session file that
// reconciliation kept aside is reported once the rest is done.
Status initialize(store_lock::Locks& locks, const std::filesystem::path& snapshot, const Json& account);
// The import, then a backup when it wrote.
Result<bool> import_local_workspace_snapshot(store_lock::Locks& locks, const std::filesystem::path& snapshot,
                                             const Json& account, const Json& value);

}  // namespace conversation_store
