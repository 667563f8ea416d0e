// The interface's workspace state per account, guarded by a revision, and the
// recovery copies reconciliation set aside for it.
#include <limits>

#include "storage/conversation_database.h"
#include "storage/conversation_store.h"

namespace conversation_store {

namespace fs = std::filesystem;

// An account with no row answers a null state and revision 0, which is the revision save_state
// expects for a first save.
Result<Json> state(store_lock::Locks& locks, const fs::path& database, const Json& account) {
  return with_store(locks, [&]() -> Result<Json> {
    CORVI_TRY(key, account_key(account));
    CORVI_TRY(db, open_for_reading(database));
    Json stored = nullptr;
    std::int64_t revision = 0;
    auto row = query(db, "SELECT state,revision FROM workspace_state WHERE account=?1", key);
    if (row.executeStep()) {
      CORVI_TRY(parsed, decode(row.getColumn(0).getString()));
      stored = std::move(parsed);
      revision = row.getColumn(1).getInt64();
    }
    Json recoveries = Json::array();
    // Ordering by hash lists the copies in the same order on each call.
    auto rows = query(db, "SELECT hash,state FROM workspace_recovery WHERE account=?1 ORDER BY hash", key);
    while (rows.executeStep()) {
      // One copy that cannot be decoded fails the whole call, so the caller never gets a shortened
      // list as if it were complete.
      CORVI_TRY(copy, decode(rows.getColumn(1).getString()));
      Json entry = Json::object();
      entry["id"] = rows.getColumn(0).getString();
      entry["state"] = std::move(copy);
      recoveries.push_back(std::move(entry));
    }
    Json answer = Json::object();
    answer["recoveries"] = std::move(recoveries);
    answer["revision"] = revision;
    answer["state"] = std::move(stored);
    return answer;
  });
}

// The caller passes the revision it last read. If two callers both read 3, the first save stores 4
// and the second fails with a conflict instead of overwriting it.
Result<std::int64_t> save_state(store_lock::Locks& locks, const fs::path& database, const Json& account,
                                const Json& state, std::int64_t expected_revision) {
  return with_store(locks, [&]() -> Result<std::int64_t> {
    CORVI_TRY(key, account_key(account));
    CORVI_TRY(db, open(database));
    // The write lock is taken before the revision is read, so no other connection can change it
    // between the comparison and the write.
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
    auto row = query(db, "SELECT revision FROM workspace_state WHERE account=?1", key);
    const std::int64_t stored = row.executeStep() ? row.getColumn(0).getInt64() : 0;
    if (stored != expected_revision) return fail("workspace_state_conflict");
    // Adding one to the largest value would be signed overflow, which is undefined in C++.
    if (expected_revision == std::numeric_limits<std::int64_t>::max()) return fail("revision overflow");
    const std::int64_t next = expected_revision + 1;
    // One statement covers both the first save and later ones: the insert turns into an update
    // when the account already has a row.
    execute(db,
            "INSERT INTO workspace_state(account,state,revision) VALUES(?1,?2,?3) ON CONFLICT(account) DO "
            "UPDATE SET "
            "state=excluded.state,revision=excluded.revision",
            key, encode(state), next);
    transaction.commit();
    return next;
  });
}

}  // namespace conversation_store
