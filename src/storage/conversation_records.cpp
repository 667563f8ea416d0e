// Conversations with their events: optimistic saves that keep a prefix of the
// stored events, loads and listings.
#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "storage/conversation_database.h"
#include "storage/conversation_store.h"

namespace conversation_store {

namespace fs = std::filesystem;

namespace {

// The type is tested before get_ref, which throws on a value that is not a string.
bool meta_names(const Json& meta, const std::string& id) {
  if (!meta.is_object()) return false;
  const auto member = meta.find("id");
  return member != meta.end() && member->is_string() && member->get_ref<const std::string&>() == id;
}

}  // namespace

// Replaces the tail of a conversation in one transaction. With events 0 to 4 stored at revision 7,
// a save with revision 7, keep 3 and one event deletes 3 and 4, inserts the new one at 3 and
// answers 8. A return before the commit rolls everything back when the transaction is destroyed.
Result<std::int64_t> save(store_lock::Locks& locks, const fs::path& database, const Json& account,
                          const std::string& id, std::int64_t revision, const Json& meta, std::uint64_t keep,
                          std::span<const Json> events) {
  return with_store(locks, [&]() -> Result<std::int64_t> {
    if (id.empty() || !meta_names(meta, id)) return fail("invalid conversation id");
    CORVI_TRY(key, account_key(account));
    CORVI_TRY(db, open(database));
    // IMMEDIATE takes the write lock before the revision is read, so no other connection can write
    // between the check and the update.
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
    auto row = query(db, "SELECT revision,archived FROM conversations WHERE account=?1 AND id=?2", key, id);
    std::int64_t base = revision;
    if (!row.executeStep()) {
      if (revision != 0 || keep != 0) return fail("conversation_conflict");
    } else if (row.getColumn(1).getInt64() != 0) {
      // A tombstone refuses every writer that knew the conversation before it
      // was archived. A first save (nothing stored as far as the caller knows)
      // is the conversation coming back from Corvi-Server after a restore: it
      // goes on under the same id, from the tombstone's revision.
      if (revision != 0 || keep != 0) return fail("conversation_archived");
      // Counting on from the tombstone keeps revisions rising: one at 4 comes back as 5, and a
      // writer still holding 4 gets a conflict.
      base = row.getColumn(0).getInt64();
    } else if (row.getColumn(0).getInt64() != revision) {
      return fail("conversation_conflict");
    }
    auto count = query(db, "SELECT COUNT(*) FROM conversation_events WHERE account=?1 AND id=?2", key, id);
    count.executeStep();
    // Positions run from 0 without gaps, so the count is also the next free position. keep may
    // equal it, which is a plain append, but a larger value would leave a hole. The check also
    // means keep fits the signed cast below.
    if (keep > static_cast<std::uint64_t>(count.getColumn(0).getInt64()))
      return fail("invalid conversation keep");
    if (base == std::numeric_limits<std::int64_t>::max()) return fail("revision overflow");
    const std::int64_t next = base + 1;
    // One statement serves a new conversation, an update and a tombstone's return; archived=0
    // makes the last one live again.
    execute(db,
            "INSERT INTO conversations(account,id,revision,archived,meta) VALUES(?1,?2,?3,0,?4) ON "
            "CONFLICT(account,id) DO UPDATE SET revision=excluded.revision,archived=0,meta=excluded.meta",
            key, id, next, encode(meta));
    const auto first = static_cast<std::int64_t>(keep);
    // Without this, a new tail shorter than the old one would leave old events behind it.
    execute(db, "DELETE FROM conversation_events WHERE account=?1 AND id=?2 AND seq>=?3", key, id, first);
    insert_events(db, key, id, first, events);
    transaction.commit();
    return next;
  });
}

// Assembles the answer as text, without parsing the events. An archived conversation gives the
// same error as one that does not exist. Both queries run under one hold of the store lock, so a
// save through with_store cannot fall between them.
Result<std::string> load(store_lock::Locks& locks, const fs::path& database, const Json& account,
                         const std::string& id) {
  return with_store(locks, [&]() -> Result<std::string> {
    CORVI_TRY(key, account_key(account));
    CORVI_TRY(db, open_for_reading(database));
    auto row = query(db, "SELECT meta,revision FROM conversations WHERE account=?1 AND id=?2 AND archived=0",
                     key, id);
    if (!row.executeStep()) return fail("conversation_not_found");
    const std::string meta = row.getColumn(0).getString();
    const std::int64_t revision = row.getColumn(1).getInt64();
    auto rows =
        query(db, "SELECT event FROM conversation_events WHERE account=?1 AND id=?2 ORDER BY seq", key, id);
    std::string record = R"({"events":[)";
    CORVI_TRY_STATUS(append_events(rows, record));
    // The meta is spliced in as it stands, so a broken text would spoil the whole record.
    CORVI_TRY_STATUS(check_stored(meta));
    // Doubled braces print one brace, so a conversation without events ends up as
    // {"events":[],"meta":{...},"revision":3}.
    fmt::format_to(std::back_inserter(record), R"(],"meta":{},"revision":{}}})", meta, revision);
    return record;
  });
}

Result<std::string> list(store_lock::Locks& locks, const fs::path& database, const Json& account) {
  return with_store(locks, [&]() -> Result<std::string> {
    CORVI_TRY(key, account_key(account));
    CORVI_TRY(db, open_for_reading(database));
    // SQLite ranks NULL lowest, so a meta without updatedAt comes last in this descending order;
    // the id settles ties and keeps the order stable.
    auto rows = query(db,
                      "SELECT meta,revision FROM conversations WHERE account=?1 AND archived=0 ORDER BY "
                      "json_extract(meta,'$.updatedAt') DESC,id",
                      key);
    std::string entries = "[";
    while (rows.executeStep()) {
      const SQLite::Column column = rows.getColumn(0);
      const char* text = column.getText();
      // The view points into SQLite's own buffer, which lasts only until the next step, so the
      // text is checked and appended within this pass.
      const std::string_view meta(text, static_cast<std::size_t>(column.getBytes()));
      // One text that fails the check fails the whole listing; no row is skipped silently.
      CORVI_TRY_STATUS(check_stored(meta));
      // Appended piece by piece: a format call per row was a sixth of the listing.
      if (entries.size() > 1) entries += ',';
      entries += R"({"meta":)";
      entries += meta;
      entries += R"(,"revision":)";
      entries += std::to_string(rows.getColumn(1).getInt64());
      entries += '}';
    }
    entries += ']';
    return entries;
  });
}

}  // namespace conversation_store
