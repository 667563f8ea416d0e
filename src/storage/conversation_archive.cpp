// Archiving a conversation into a tombstone, and the copies reconciliation set
// aside for archived conversations.
#include <limits>

#include "storage/conversation_database.h"
#include "storage/conversation_store.h"

namespace conversation_store {

namespace fs = std::filesystem;

// The caller passes the revision it last saw. With 7 stored and 7 passed, the row becomes revision
// 8 and 8 is returned; passing 6 changes nothing and gives a conflict, as does an unknown id.
Result<std::int64_t> archive(store_lock::Locks& locks, const fs::path& database, const Json& account,
                             const std::string& id, std::int64_t expected_revision) {
  return with_store(locks, [&]() -> Result<std::int64_t> {
    CORVI_TRY(key, account_key(account));
    CORVI_TRY(db, open(database));
    // An immediate transaction takes the write lock before the row is read, so the revision cannot
    // change between the check and the update. Each early return below rolls it back.
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
    auto row =
        query(db, "SELECT revision,archived,meta FROM conversations WHERE account=?1 AND id=?2", key, id);
    if (!row.executeStep()) return fail("conversation_conflict");
    // Tested before the revision, so a stale caller learns that the conversation is archived
    // instead of getting a conflict.
    if (row.getColumn(1).getInt64() != 0) return fail("conversation_archived");
    if (row.getColumn(0).getInt64() != expected_revision) return fail("conversation_conflict");
    CORVI_TRY(meta, decode(row.getColumn(2).getString()));
    // The server id is all reconciliation needs to find the conversation again.
    Json tombstone = Json::object();
    if (const auto server = meta.find("serverConversationId");
        meta.is_object() && server != meta.end() && server->is_string())
      tombstone["serverConversationId"] = *server;
    // Checked before adding, since signed overflow is undefined.
    if (expected_revision == std::numeric_limits<std::int64_t>::max()) return fail("revision overflow");
    const std::int64_t next = expected_revision + 1;
    execute(db, "UPDATE conversations SET archived=1,revision=?3,meta=?4 WHERE account=?1 AND id=?2", key, id,
            next, encode(tombstone));
    // The row stays as the tombstone while its events go, both in one commit.
    execute(db, "DELETE FROM conversation_events WHERE account=?1 AND id=?2", key, id);
    transaction.commit();
    return next;
  });
}

Result<Json> archived_recoveries(store_lock::Locks& locks, const fs::path& database, const Json& account) {
  return with_store(locks, [&]() -> Result<Json> {
    CORVI_TRY(key, account_key(account));
    CORVI_TRY(db, open_for_reading(database));
    auto rows =
        query(db, "SELECT id,hash,body FROM archived_recovery WHERE account=?1 ORDER BY id,hash", key);
    Json entries = Json::array();
    while (rows.executeStep()) {
      // One body that cannot be decoded fails the whole listing.
      CORVI_TRY(body, decode(rows.getColumn(2).getString()));
      Json entry = Json::object();
      entry["originalId"] = rows.getColumn(0).getString();
      // The hash serves as the entry's id because one conversation can have several copies, which
      // share originalId.
      entry["id"] = rows.getColumn(1).getString();
      entry["body"] = std::move(body);
      entries.push_back(std::move(entry));
    }
    return entries;
  });
}

}  // namespace conversation_store
