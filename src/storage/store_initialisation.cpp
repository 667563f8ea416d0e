// Preparing an account's store when its workspace opens: reconciliation and a
// backup, and the one-time import of the interface's own browser copy.
#include <set>

#include "common/damaged_file.h"
#include "storage/conversation_database.h"
#include "storage/conversation_store.h"
#include "storage/storage_files.h"
#include "storage/workspace_paths.h"
#include "storage/workspace_store.h"

namespace conversation_store {

namespace fs = std::filesystem;
using workspace_store::member;

namespace {

// Runs before the database is opened, so a malformed list writes nothing. An empty list is refused
// just like a value that is not an array.
Status check_sessions(const Json& sessions) {
  if (!sessions.is_array() || sessions.empty()) return fail("invalid workspace sessions");
  std::set<std::string, std::less<>> seen;
  for (const Json& session : sessions) {
    const Json& id = member(session, "id");
    if (!id.is_string() || id.get_ref<const std::string&>().empty())
      return fail("invalid workspace session id");
    // insert reports false for an id already seen, so two sessions sharing an id are refused here,
    // before either becomes a row.
    if (!seen.insert(id.get<std::string>()).second || !member(session, "title").is_string() ||
        !member(session, "events").is_array())
      return fail("invalid workspace session");
  }
  return {};
}

}  // namespace

Result<bool> import_local_snapshot(store_lock::Locks& locks, const fs::path& database,
                                   const fs::path& snapshot_file, const Json& account, const Json& snapshot) {
  return with_store(locks, [&]() -> Result<bool> {
    // The workspace files reach the database through reconciliation instead.
    if (storage_files::entry_exists(snapshot_file) ||
        storage_files::entry_exists(workspace_paths::index_path(snapshot_file)))
      return false;
    CORVI_TRY(key, account_key(account));
    CORVI_TRY(snapshot_key, account_key(member(snapshot, "account")));
    // The comparison uses the derived keys, not the two JSON values, so differences that
    // account_key ignores do not matter.
    if (snapshot_key != key) return fail("workspace account changed");
    const Json& sessions = member(snapshot, "sessions");
    CORVI_TRY_STATUS(check_sessions(sessions));

    CORVI_TRY(db, open(database));
    // IMMEDIATE takes SQLite's write lock now, not at the first insert, so no other connection can
    // add rows for this account between the check below and the commit.
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
    // A row in either table counts as an existing store, and the import then answers false without
    // changing it. EXISTS yields one row whatever it finds, so the step's result needs no test.
    auto stored = query(db,
                        "SELECT EXISTS(SELECT 1 FROM conversations WHERE account=?1 UNION ALL SELECT 1 FROM "
                        "workspace_state WHERE account=?1)",
                        key);
    stored.executeStep();
    if (stored.getColumn(0).getInt() != 0) return false;
    // The state row holds the snapshot without its sessions. Each session gets its own row below,
    // and its events are stored apart from its meta.
    Json state = snapshot;
    state.erase("sessions");
    execute(db, "INSERT INTO workspace_state(account,state,revision) VALUES(?1,?2,1)", key, encode(state));
    for (const Json& session : sessions) {
      Json meta = session;
      meta.erase("events");
      const std::string& id = session.at("id").get_ref<const std::string&>();
      execute(db, "INSERT INTO conversations(account,id,revision,archived,meta) VALUES(?1,?2,1,0,?3)", key,
              id, encode(meta));
      insert_events(db, key, id, 0, elements(session.at("events")));
    }
    // Leaving before this line destroys the transaction uncommitted and rolls it back, so an
    // account is never left with its state but only some of its sessions.
    transaction.commit();
    return true;
  });
}

// The order matters: a pending set-aside stops everything before reconciliation touches the
// database, and the backup copies the reconciled result. The two reports come last, so a failure
// from them reaches the caller with reconciliation and backup already done.
Status initialize(store_lock::Locks& locks, const fs::path& snapshot, const Json& account) {
  const fs::path database = workspace_paths::database_path(snapshot);
  CORVI_TRY_STATUS(with_store(locks, [&] { return pending_set_aside(database); }));
  CORVI_TRY_STATUS(reconcile(locks, database, snapshot, account));
  CORVI_TRY_STATUS(backup(locks, database));
  CORVI_TRY_STATUS(damaged_file::reported(kLogSetAside));
  return damaged_file::reported(workspace_store::kSessionSetAside);
}

Result<bool> import_local_workspace_snapshot(store_lock::Locks& locks, const fs::path& snapshot,
                                             const Json& account, const Json& value) {
  const fs::path database = workspace_paths::database_path(snapshot);
  CORVI_TRY(imported, import_local_snapshot(locks, database, snapshot, account, value));
  // Only a real import needs a new backup. The rows are committed by now, so a failed backup
  // returns its error but does not undo them.
  if (imported) CORVI_TRY_STATUS(backup(locks, database));
  return imported;
}

}  // namespace conversation_store
