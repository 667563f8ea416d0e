/*
 * Runs the conversation store against real SQLite files, from opening and migrating the database
 * to saves, archiving, workspace state, backups and restores. Calls take an account, and writes
 * also name the revision they build on: a successful save or archive returns the next revision,
 * which the following call must pass on. Tests often go round the store and edit the database with
 * plain SQL, to reach states such as a broken event or the highest revision. Refusals are checked
 * twice, by their exact message and by what is still stored afterwards.
 */
#include <gtest/gtest.h>

#include <limits>

#include <sys/stat.h>

#include "storage/conversation_database.h"
#include "storage/conversation_store.h"
#include "storage/store_lock.h"
#include "storage/stored_json.h"
#include "storage_fixture.h"

namespace {

namespace cs = conversation_store;
namespace fs = std::filesystem;
using storage_test::json;
using storage_test::parsed;
using storage_test::Workspace;

const Json kNoAccount = nullptr;

// Builds events that carry nothing but a type, so the order and number of stored events can be
// read off directly.
std::vector<Json> events(std::initializer_list<const char*> types) {
  std::vector<Json> out;
  for (const char* type : types)
    out.push_back(Json{{"type", type}});
  return out;
}

// Fills in the keys as updatedAt, then id; the raw text compared further down has id first, since
// the JSON type sorts its keys.
Json meta(const std::string& id, const std::string& updated = "2024-01-01T00:00:00.000Z") {
  return Json{{"updatedAt", updated}, {"id", id}};
}

TEST(ConversationDatabase, FreshOpenCreatesTheSchemaPrivatelyInWalMode) {
  Workspace w;
  // The returned connection is dropped at once, so the checks below look at what the file itself
  // keeps. WAL mode is one of those things: SQLite records it in the database.
  ASSERT_TRUE(cs::open(w.database).has_value());
  struct stat info {};
  ASSERT_EQ(::stat(w.database.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(w.scalar("PRAGMA user_version"), "2");
  EXPECT_EQ(w.scalar("PRAGMA journal_mode"), "wal");
  // Ordering by rowid lists the tables as they were created, so this pins the creation order as
  // well as the names.
  EXPECT_EQ(
      w.scalar("SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE type='table' ORDER BY "
               "rowid)"),
      "conversations,conversation_events,workspace_state,legacy_baseline,workspace_baseline,"
      "workspace_recovery,archived_recovery");
  // A second open changes nothing.
  const std::string schema = w.scalar("SELECT group_concat(sql) FROM sqlite_master");
  ASSERT_TRUE(cs::open(w.database).has_value());
  EXPECT_EQ(w.scalar("SELECT group_concat(sql) FROM sqlite_master"), schema);
}

TEST(ConversationDatabase, RefusesForeignAndNewerFilesKeepingThem) {
  // A file with tables but version 0 was not made by this store, and version 3 is above the 2 it
  // writes. Both are refused with different messages, because neither can be migrated.
  const struct {
    const char* setup;
    const char* error;
  } cases[] = {
      {"CREATE TABLE notes(x); INSERT INTO notes VALUES(1);",
       "unversioned conversation database requires recovery"},
      {"CREATE TABLE notes(x); INSERT INTO notes VALUES(1); PRAGMA user_version=3;",
       "unsupported conversation database version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Workspace w;
    fs::create_directories(w.database.parent_path());
    SQLite::Database(w.database, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE).exec(c.setup);
    // Read before the store touches the file, so the last check can show that a refusal did not
    // stamp a version of its own.
    const std::string version = w.scalar("PRAGMA user_version");
    EXPECT_EQ(cs::open(w.database).error(), c.error);
    EXPECT_EQ(parsed(cs::list(w.locks, w.database, kNoAccount)).error(), c.error);
    EXPECT_EQ(w.scalar("SELECT x FROM notes"), "1");
    EXPECT_EQ(w.scalar("PRAGMA user_version"), version);
  }
}

// Any store call on a version 1 file upgrades it first; here that is the read of the workspace
// state. The old workspace_state table has no revision column, so its row comes out as revision 1,
// while the conversation keeps its own revision 4.
TEST(ConversationDatabase, MigratesVersionOneAndKeepsACopyOfIt) {
  Workspace w;
  fs::create_directories(w.database.parent_path());
  {
    // The inner block closes this connection before the store opens the same file.
    SQLite::Database db(w.database, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec(R"(
      CREATE TABLE conversations(account TEXT NOT NULL, id TEXT NOT NULL, revision INTEGER NOT NULL,
        archived INTEGER NOT NULL DEFAULT 0, meta TEXT NOT NULL, PRIMARY KEY(account,id));
      CREATE TABLE conversation_events(account TEXT NOT NULL, id TEXT NOT NULL, seq INTEGER NOT NULL,
        event TEXT NOT NULL, PRIMARY KEY(account,id,seq), FOREIGN KEY(account,id) REFERENCES conversations(account,id));
      CREATE TABLE workspace_state(account TEXT PRIMARY KEY, state TEXT NOT NULL);
      CREATE TABLE legacy_baseline(account TEXT NOT NULL, id TEXT NOT NULL, body TEXT NOT NULL, PRIMARY KEY(account,id));
      INSERT INTO conversations VALUES('u1','c1',4,0,'{"id":"c1"}');
      INSERT INTO workspace_state VALUES('u1','{"tab":1}');
      PRAGMA user_version=1;)");
  }
  const Json account = {{"corviUserId", "u1"}};
  EXPECT_EQ(cs::state(w.locks, w.database, account).value(),
            json(R"({"recoveries":[],"revision":1,"state":{"tab":1}})"));
  EXPECT_EQ(w.scalar("PRAGMA user_version"), "2");
  // Counts cannot be negative, so a sum of 0 means that each of the three added tables exists and
  // is empty.
  EXPECT_EQ(w.count("workspace_baseline") + w.count("workspace_recovery") + w.count("archived_recovery"), 0);
  EXPECT_EQ(parsed(cs::load(w.locks, w.database, account, "c1")).value()["revision"], 4);

  const fs::path copy = w.database.parent_path() / "conversations.sqlite.pre-v2";
  // The copy must stand alone: still version 1, intact, and in "delete" journal mode, so that no
  // -wal file is needed beside it to read it.
  SQLite::Database pre(copy, SQLite::OPEN_READONLY);
  EXPECT_EQ(pre.execAndGet("PRAGMA user_version").getInt(), 1);
  EXPECT_EQ(pre.execAndGet("PRAGMA journal_mode").getString(), "delete");
  EXPECT_EQ(pre.execAndGet("PRAGMA integrity_check").getString(), "ok");
  for (const auto& entry : fs::directory_iterator(w.database.parent_path()))
    EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path();
}

// Null maps to the empty key and a user id is trimmed. Anything else without a usable id is an
// error and does not fall back to "", which would mix a signed-in user's data with that of nobody.
TEST(ConversationDatabase, AccountKeys) {
  EXPECT_EQ(cs::account_key(nullptr).value(), "");
  EXPECT_EQ(cs::account_key(json(R"({"corviUserId":"  u1  ","email":"a@b"})")).value(), "u1");
  for (const char* refused :
       {R"({"corviUserId":"   "})", R"({"corviUserId":5})", R"({"email":"a@b"})", R"("u1")"})
    EXPECT_EQ(cs::account_key(json(refused)).error(), "invalid workspace account") << refused;
}

// Revision and keep work together: the revision must be the stored one, and keep says how many
// leading events stay before the sent ones are appended. Keeping 3 and sending one gives 4 events
// and revision 2. A caller thus sends only what changed.
TEST(ConversationRecords, SavesChainOnRevisionsAndKeptPrefixes) {
  Workspace w;
  EXPECT_EQ(
      cs::save(w.locks, w.database, kNoAccount, "c1", 0, meta("c1"), 0, events({"a", "b", "c"})).value(), 1);
  EXPECT_EQ(cs::save(w.locks, w.database, kNoAccount, "c1", 1, meta("c1"), 3, events({"d"})).value(), 2);
  EXPECT_EQ(parsed(cs::load(w.locks, w.database, kNoAccount, "c1")).value()["events"].size(), 4u);
  // Keep 1 with nothing sent shortens the list to its first event.
  EXPECT_EQ(cs::save(w.locks, w.database, kNoAccount, "c1", 2, meta("c1"), 1, {}).value(), 3);
  EXPECT_EQ(
      parsed(cs::load(w.locks, w.database, kNoAccount, "c1")).value(),
      json(
          R"({"events":[{"type":"a"}],"meta":{"id":"c1","updatedAt":"2024-01-01T00:00:00.000Z"},"revision":3})"));
  // Compares raw text after the parsed comparison above, so key order and spacing are pinned too.
  EXPECT_EQ(
      cs::load(w.locks, w.database, kNoAccount, "c1").value(),
      R"({"events":[{"type":"a"}],"meta":{"id":"c1","updatedAt":"2024-01-01T00:00:00.000Z"},"revision":3})");
}

TEST(ConversationRecords, RefusedSavesChangeNothing) {
  Workspace w;
  ASSERT_TRUE(cs::save(w.locks, w.database, kNoAccount, "c1", 0, meta("c1"), 0, events({"a"})).has_value());
  // The stored c1 has revision 1 and one event. Revision 0 is stale and 2 is ahead, so both
  // conflict; keep 2 at the right revision asks for more events than exist. An unknown id accepts
  // only revision 0 with keep 0. The id inside meta must be a string equal to the id argument, and
  // neither may be empty.
  const struct {
    const char* id;
    Json meta;
    std::int64_t revision;
    std::uint64_t keep;
    const char* error;
  } cases[] = {
      {"c1", meta("c1"), 0, 0, "conversation_conflict"},
      {"c1", meta("c1"), 2, 1, "conversation_conflict"},
      {"new", meta("new"), 0, 2, "conversation_conflict"},
      {"new", meta("new"), 5, 0, "conversation_conflict"},
      {"c1", meta("c1"), 1, 2, "invalid conversation keep"},
      {"c1", meta("other"), 1, 0, "invalid conversation id"},
      {"c1", json(R"({"id":1})"), 1, 0, "invalid conversation id"},
      {"c1", json("[]"), 1, 0, "invalid conversation id"},
      {"", meta(""), 0, 0, "invalid conversation id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(
        cs::save(w.locks, w.database, kNoAccount, c.id, c.revision, c.meta, c.keep, events({"x"})).error(),
        c.error);
  }
  // Checked once after all the refusals: a half-applied save would show as a higher revision, a
  // second event or a "new" row.
  EXPECT_EQ(parsed(cs::load(w.locks, w.database, kNoAccount, "c1")).value()["revision"], 1);
  EXPECT_EQ(w.count("conversation_events"), 1);
  EXPECT_EQ(w.count("conversations"), 1);
}

TEST(ConversationRecords, RevisionOverflowIsRefused) {
  Workspace w;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  ASSERT_TRUE(cs::save(w.locks, w.database, kNoAccount, "c1", 0, meta("c1"), 0, {}).has_value());
  // The highest 64-bit value cannot be reached by saving, so it is written directly.
  SQLite::Database(w.database, SQLite::OPEN_READWRITE)
      .exec("UPDATE conversations SET revision=9223372036854775807");
  // The expected revision matches the stored one, so this is no conflict: the call fails because
  // the next revision would not fit into 64 bits.
  EXPECT_EQ(cs::save(w.locks, w.database, kNoAccount, "c1", kMax, meta("c1"), 0, {}).error(),
            "revision overflow");
  EXPECT_EQ(cs::archive(w.locks, w.database, kNoAccount, "c1", kMax).error(), "revision overflow");
  // The archive has to fail as a whole, without setting the flag before it finds that the revision
  // cannot grow.
  EXPECT_EQ(w.scalar("SELECT archived FROM conversations"), "0");
}

TEST(ConversationRecords, ListsNewestFirstPerAccountAndSurvivesABrokenEvent) {
  Workspace w;
  const Json u1 = {{"corviUserId", "u1"}};
  ASSERT_TRUE(
      cs::save(w.locks, w.database, u1, "b", 0, meta("b", "2024-01-02T00:00:00.000Z"), 0, {}).has_value());
  ASSERT_TRUE(
      cs::save(w.locks, w.database, u1, "a", 0, meta("a", "2024-01-02T00:00:00.000Z"), 0, {}).has_value());
  ASSERT_TRUE(
      cs::save(w.locks, w.database, u1, "c", 0, meta("c", "2024-03-01T00:00:00.000Z"), 0, events({"x"}))
          .has_value());
  // This meta has no updatedAt; it must still be listed, after the dated ones.
  ASSERT_TRUE(cs::save(w.locks, w.database, u1, "z", 0, Json{{"id", "z"}}, 0, {}).has_value());
  ASSERT_TRUE(cs::save(w.locks, w.database, kNoAccount, "mine", 0, meta("mine"), 0, {}).has_value());

  std::vector<std::string> ids;
  const Json listed = parsed(cs::list(w.locks, w.database, u1)).value();
  for (const Json& entry : listed)
    ids.push_back(entry["meta"]["id"]);
  // c has the latest time, a and b share one and are ordered by id though b was saved first, and
  // the undated z comes last.
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "a", "b", "z"}));
  EXPECT_EQ(parsed(cs::list(w.locks, w.database, kNoAccount)).value().size(), 1u);
  // The id exists, but under another account, and the answer is the same as for an id that does
  // not exist.
  EXPECT_EQ(parsed(cs::load(w.locks, w.database, kNoAccount, "c")).error(), "conversation_not_found");

  // Only c has an event. Breaking it fails the load of c, yet the listing still returns all four
  // entries, because it carries meta and no events.
  SQLite::Database(w.database, SQLite::OPEN_READWRITE).exec("UPDATE conversation_events SET event='{broken'");
  EXPECT_FALSE(parsed(cs::load(w.locks, w.database, u1, "c")).has_value());
  EXPECT_EQ(parsed(cs::list(w.locks, w.database, u1)).value().size(), 4u);
}

// Loads and listings hand the stored texts on as they stand: the store's own
// form passes the quick check, other sound JSON the strict reader, and a text
// the reader refuses fails with the reader's message.
TEST(ConversationRecords, StoredTextsAreHandedOnOnlyWhenTheyRead) {
  // plain false does not mean refused: keys out of order, an escape inside a key, a surrogate pair
  // and 1e100 miss the quick check but still read. Where plain is true, reads is true as well,
  // which the store relies on when it hands a text on without parsing it. Repeated keys, raw
  // control bytes and invalid UTF-8 must fail both.
  const struct {
    const char* stored;
    bool plain;  // the store's own form
    bool reads;
  } cases[] = {
      {R"({"a":[true,false,null],"b":{"c":"\n\u00e9 é"},"d":-0.5e+10})", true, true},
      {R"( [ 1 , {} , [] , "" ] )", true, true},
      {R"({"b":1,"a":2})", false, true},
      {R"({"a\u0062":1})", false, true},
      {R"("\ud83d\ude00")", false, true},
      {"1e100", false, true},
      {R"({"a":1,"a":2})", false, false},
      {"{broken", false, false},
      {"[1,]", false, false},
      {"01", false, false},
      {"\"\x01\"", false, false},
      {"\"\xC0\x80\"", false, false},
      {"\"\xED\xA0\x80\"", false, false},
      {"1 2", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(stored_json::plainly_sound(c.stored), c.plain);
    Workspace w;
    ASSERT_TRUE(cs::save(w.locks, w.database, kNoAccount, "c", 0, meta("c"), 0, events({"x"})).has_value());
    SQLite::Database db(w.database, SQLite::OPEN_READWRITE);
    // The text is bound and not spliced into the SQL, so quotes and control bytes reach the column
    // unchanged.
    SQLite::Statement put(db, "UPDATE conversation_events SET event=?1");
    put.bind(1, std::string(c.stored));
    put.exec();
    const auto decoded = cs::decode(c.stored);
    ASSERT_EQ(decoded.has_value(), c.reads);
    const auto loaded = cs::load(w.locks, w.database, kNoAccount, "c");
    // A load must give the same value as decode, or fail with the same message.
    if (c.reads)
      EXPECT_EQ(parsed(loaded).value()["events"][0], *decoded);
    else
      EXPECT_EQ(loaded.error(), decoded.error());

    // The event is made sound again, so that only the meta is under test from here on.
    db.exec("UPDATE conversation_events SET event='{}'");
    SQLite::Statement put_meta(db, "UPDATE conversations SET meta=?1");
    put_meta.bind(1, std::string(c.stored));
    put_meta.exec();
    // (SQLite's own reading of the listing's order may refuse a broken text first.)
    const auto listed = cs::list(w.locks, w.database, kNoAccount);
    if (c.reads)
      EXPECT_EQ(parsed(listed).value()[0]["meta"], *decoded);
    else
      EXPECT_FALSE(listed.has_value());
  }
  // Past the quick check's depth the reader decides.
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  // A false from the quick check only passes the text to the full reader: 100 nested arrays are
  // refused by the first and accepted by the second.
  EXPECT_FALSE(stored_json::plainly_sound(deep));
  EXPECT_TRUE(cs::decode(deep).has_value());
}

// Archiving raises the revision, deletes the events and cuts meta down to the server's
// conversation id. That id stays only if it is a string: "s1" survives, while the number 7 leaves
// "{}". The row itself remains, so a late save finds a tombstone and not a free id.
TEST(ConversationArchive, LeavesATombstoneThatRefusesEverything) {
  Workspace w;
  ASSERT_TRUE(cs::save(w.locks, w.database, kNoAccount, "c1", 0,
                       json(R"({"id":"c1","title":"t","serverConversationId":"s1"})"), 0, events({"a", "b"}))
                  .has_value());
  ASSERT_TRUE(cs::save(w.locks, w.database, kNoAccount, "c2", 0,
                       json(R"({"id":"c2","serverConversationId":7})"), 0, {})
                  .has_value());
  EXPECT_EQ(cs::archive(w.locks, w.database, kNoAccount, "c1", 0).error(), "conversation_conflict");
  // An unknown id gives a conflict and creates no tombstone, since there is no revision to build
  // on.
  EXPECT_EQ(cs::archive(w.locks, w.database, kNoAccount, "nope", 0).error(), "conversation_conflict");
  EXPECT_EQ(cs::archive(w.locks, w.database, kNoAccount, "c1", 1).value(), 2);
  EXPECT_EQ(cs::archive(w.locks, w.database, kNoAccount, "c2", 1).value(), 2);
  EXPECT_EQ(w.scalar("SELECT meta FROM conversations WHERE id='c1'"), R"({"serverConversationId":"s1"})");
  EXPECT_EQ(w.scalar("SELECT meta FROM conversations WHERE id='c2'"), "{}");
  EXPECT_EQ(w.count("conversation_events"), 0);
  // Revision 2 is the tombstone's current one, so a right revision does not help: being archived
  // is decided before the revision is compared.
  EXPECT_EQ(cs::archive(w.locks, w.database, kNoAccount, "c1", 2).error(), "conversation_archived");
  EXPECT_EQ(cs::save(w.locks, w.database, kNoAccount, "c1", 2, meta("c1"), 0, {}).error(),
            "conversation_archived");
  EXPECT_EQ(parsed(cs::load(w.locks, w.database, kNoAccount, "c1")).error(), "conversation_not_found");
  EXPECT_EQ(parsed(cs::list(w.locks, w.database, kNoAccount)).value(), Json::array());
  EXPECT_EQ(cs::archived_recoveries(w.locks, w.database, kNoAccount).value(), Json::array());
}

// A conversation restored on Corvi-Server comes back under its own id: its
// first save takes the tombstone's place and later saves go on as usual, while
// every writer that knew it before the archive is still refused.
TEST(ConversationArchive, AFirstSaveBringsTheConversationBack) {
  Workspace w;
  ASSERT_EQ(cs::save(w.locks, w.database, kNoAccount, "c1", 0, meta("c1"), 0, events({"a"})).value(), 1);
  ASSERT_EQ(cs::archive(w.locks, w.database, kNoAccount, "c1", 1).value(), 2);
  // A writer from before the archive holds revision 1, and 2 is the tombstone's own. Keeping an
  // event is refused even at revision 0, as the tombstone has none. Only 0 with keep 0 counts as a
  // first save.
  for (const auto& [revision, keep] : {std::pair<std::int64_t, std::uint64_t>{1, 0}, {2, 0}, {0, 1}})
    EXPECT_EQ(cs::save(w.locks, w.database, kNoAccount, "c1", revision, meta("c1"), keep, {}).error(),
              "conversation_archived")
        << revision << " " << keep;
  // Numbering goes on from the tombstone's 2 and does not restart. Had it given 1 again, an old
  // writer still holding revision 1 would match and overwrite the restored conversation.
  EXPECT_EQ(cs::save(w.locks, w.database, kNoAccount, "c1", 0, meta("c1"), 0, events({"b"})).value(), 3);
  EXPECT_EQ(parsed(cs::load(w.locks, w.database, kNoAccount, "c1")).value()["events"], Json(events({"b"})));
  EXPECT_EQ(cs::save(w.locks, w.database, kNoAccount, "c1", 3, meta("c1"), 1, events({"c"})).value(), 4);
  // The same call that revived it now conflicts, because the row is live again at revision 4.
  EXPECT_EQ(cs::save(w.locks, w.database, kNoAccount, "c1", 0, meta("c1"), 0, {}).error(),
            "conversation_conflict");
  EXPECT_EQ(parsed(cs::list(w.locks, w.database, kNoAccount)).value().size(), 1u);
}

TEST(WorkspaceState, SavesOnTheStoredRevisionOnly) {
  Workspace w;
  const Json u1 = {{"corviUserId", "u1"}};
  // An account without a row reads as revision 0 with a null state, so its first save passes 0
  // like any other.
  EXPECT_EQ(cs::state(w.locks, w.database, u1).value(),
            json(R"({"recoveries":[],"revision":0,"state":null})"));
  EXPECT_EQ(cs::save_state(w.locks, w.database, u1, json(R"({"a":1})"), 0).value(), 1);
  // The stored revision is 1, so lower and higher numbers are both conflicts.
  for (const std::int64_t stale : {0, -1, 2})
    EXPECT_EQ(cs::save_state(w.locks, w.database, u1, json("{}"), stale).error(), "workspace_state_conflict");
  // Null is a state like any other: it is stored as the text "null" under revision 2, and the row
  // is not deleted. The revision is what tells it from an account that never saved.
  EXPECT_EQ(cs::save_state(w.locks, w.database, u1, nullptr, 1).value(), 2);
  EXPECT_EQ(w.scalar("SELECT state FROM workspace_state"), "null");
  EXPECT_EQ(cs::state(w.locks, w.database, u1).value(),
            json(R"({"recoveries":[],"revision":2,"state":null})"));
  EXPECT_EQ(cs::state(w.locks, w.database, kNoAccount).value()["revision"], 0);

  // The rows go in as b, then a, and come back sorted by id; the row of u2 must not appear.
  SQLite::Database(w.database, SQLite::OPEN_READWRITE)
      .exec(R"(INSERT INTO workspace_recovery VALUES('u1','b','{"x":2}'),('u1','a','[1]'),('u2','c','3'))");
  EXPECT_EQ(cs::state(w.locks, w.database, u1).value()["recoveries"],
            json(R"([{"id":"a","state":[1]},{"id":"b","state":{"x":2}}])"));
}

TEST(StandaloneCopies, StagesRefuseCompanionsAndLeaveNothingBehind) {
  Workspace w;
  fs::create_directories(w.database.parent_path());
  const fs::path staged = w.database.parent_path() / "conversations.sqlite.x.tmp";
  // The link points nowhere, so a check that follows links would report nothing there. The
  // expected refusal shows that the link itself counts as a companion.
  fs::create_symlink("/nonexistent", staged.string() + "-wal");
  EXPECT_EQ(cs::BackupStage::create(staged).error(), "backup stage sidecar already exists");
  EXPECT_FALSE(fs::exists(staged));
  fs::remove(staged.string() + "-wal");
  {
    // The stage removes its file when it goes out of scope, here after the refused copy. db is
    // declared later and so closes first.
    auto stage = cs::BackupStage::create(staged);
    ASSERT_TRUE(stage.has_value());
    auto db = cs::open(w.database);
    ASSERT_TRUE(db.has_value());
    // A version-2 source cannot make the copy taken before a migration.
    EXPECT_EQ(cs::write_standalone_backup(*db, stage->path(), true).error(), "invalid conversation backup");
  }
  // SQLite may have put any of these beside the staged file, so the cleanup has to cover the
  // companions too.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"})
    EXPECT_FALSE(fs::exists(staged.string() + suffix));
}

// Shares one fresh store among the steps of a test. The helpers read copies through separate
// connections, so the contents are checked without going through the store's own code.
class Backups : public ::testing::Test {
 protected:
  // Collects the reported indexes in the order given. They name generations and are not positions
  // in the list, as the damaged backup in the rotation test shows.
  std::vector<Json> indexes() {
    std::vector<Json> out;
    const Json listed = cs::list_backups(w.locks, w.database).value();
    for (const Json& entry : listed)
      out.push_back(entry["index"]);
    return out;
  }
  // Returns the conversation ids, sorted and joined by commas, such as "a,b". The aggregate over
  // no rows is NULL, which reads as "".
  std::string titles_in(const fs::path& copy) {
    SQLite::Database db(copy, SQLite::OPEN_READONLY);
    return db.execAndGet("SELECT group_concat(id) FROM (SELECT id FROM conversations ORDER BY id)")
        .getString();
  }
  void save(const std::string& id) {
    ASSERT_TRUE(cs::save(w.locks, w.database, kNoAccount, id, 0, meta(id), 0, events({"e"})).has_value());
  }
  Workspace w;
};

TEST_F(Backups, RotateThreeGenerationsAndSkipDamagedOnes) {
  EXPECT_EQ(cs::list_backups(w.locks, w.database).value(), Json::array());
  ASSERT_TRUE(cs::backup(w.locks, w.database).has_value());  // creates the database first
  // A backup on a fresh profile is valid but empty; it is the one that later drops off the end.
  EXPECT_EQ(titles_in(cs::backup_path(w.database, 0)), "");
  // With the empty one there are four backups for three places. Each round pushes the older copies
  // down by one, so the last holds a,b,c, the one before a,b, and the oldest left a.
  for (const char* id : {"a", "b", "c"}) {
    save(id);
    ASSERT_TRUE(cs::backup(w.locks, w.database).has_value());
  }
  EXPECT_EQ(titles_in(cs::backup_path(w.database, 0)), "a,b,c");
  EXPECT_EQ(titles_in(cs::backup_path(w.database, 1)), "a,b");
  EXPECT_EQ(titles_in(cs::backup_path(w.database, 2)), "a");
  // Each generation must be one complete file. A copy in WAL mode could leave content in a
  // companion that a rename does not carry along.
  for (unsigned g = 0; g < 3; ++g) {
    const fs::path copy = cs::backup_path(w.database, g);
    EXPECT_FALSE(fs::exists(copy.string() + "-wal"));
    SQLite::Database db(copy, SQLite::OPEN_READONLY);
    EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "delete");
  }
  for (const auto& entry : fs::directory_iterator(w.database.parent_path()))
    EXPECT_FALSE(entry.path().string().find(".tmp") != std::string::npos) << entry.path();

  // Cutting the middle generation to 1000 bytes damages it. The others keep their own numbers, 0
  // and 2, because restore_backup takes the generation number.
  fs::resize_file(cs::backup_path(w.database, 1), 1000);
  EXPECT_EQ(indexes(), (std::vector<Json>{0, 2}));
  EXPECT_TRUE(cs::list_backups(w.locks, w.database).value()[0]["modifiedAtEpochMs"].is_number_integer());
}

TEST_F(Backups, RestoreSwapsTheLiveFilesIntoARecoveryFolder) {
  save("a");
  ASSERT_TRUE(cs::backup(w.locks, w.database).has_value());
  // Saved after the backup, so b tells the live database from the copy: it has to leave the live
  // one and turn up in the recovery folder.
  save("b");
  // Index 3 is out of range and refused by number, while 1 is a valid number whose file does not
  // exist yet.
  EXPECT_EQ(cs::restore_backup(w.locks, w.database, 3).error(), "invalid backup index");
  EXPECT_FALSE(
      cs::restore_backup(w.locks, w.database, 1).has_value());  // missing generation: SQLite's open error
  // Both failed attempts must stop before a recovery folder is made, with the live files still in
  // place.
  for (const auto& entry : fs::directory_iterator(w.database.parent_path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("conversation-recovery-"));

  const fs::path recovery = cs::restore_backup(w.locks, w.database, 0).value();
  EXPECT_EQ(titles_in(w.database), "a");
  EXPECT_TRUE(fs::exists(cs::backup_path(w.database, 0)));
  // The marker exists only while a swap is under way. Left behind, it would make the next open
  // undo the finished restore.
  EXPECT_FALSE(fs::exists(w.database.string() + ".restore-pending"));
  EXPECT_FALSE(fs::exists(recovery / "restored.sqlite"));
  // The replaced database is kept and still readable with both conversations, so a restore can
  // itself be undone by hand.
  EXPECT_EQ(titles_in(recovery / "conversations.sqlite"), "a,b");
  EXPECT_EQ(parsed(cs::list(w.locks, w.database, kNoAccount)).value().size(), 1u);
}

TEST_F(Backups, AnInterruptedRestoreIsRolledBackByTheNextOpen) {
  save("a");
  ASSERT_TRUE(cs::backup(w.locks, w.database).has_value());
  save("b");
  // The restore stopped once the live files had moved and the copy was in place.
  const fs::path folder = w.database.parent_path();
  // Builds the halfway state by hand: live files moved here, backup copied into place, and a
  // marker naming this folder. The marker is what tells the next open that the swap never
  // finished.
  const fs::path recovery = folder / "conversation-recovery-0000";
  fs::create_directory(recovery);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    // The companions move along if they exist. A -wal left behind would sit beside a database it
    // does not belong to, and recent saves may still be in it.
    if (fs::exists(w.database.string() + suffix))
      fs::rename(w.database.string() + suffix, recovery / ("conversations.sqlite" + std::string(suffix)));
  }
  fs::copy_file(cs::backup_path(w.database, 0), w.database);
  test_support::write_file(folder / "conversations.sqlite.restore-pending", "conversation-recovery-0000");

  // The backup holds one conversation and the moved database two, so a count of 2 proves that the
  // old files came back.
  EXPECT_EQ(parsed(cs::list(w.locks, w.database, kNoAccount)).value().size(), 2u);
  EXPECT_FALSE(fs::exists(folder / "conversations.sqlite.restore-pending"));
  for (const auto& entry : fs::directory_iterator(recovery))
    EXPECT_FALSE(entry.path().filename().string().starts_with("rollback-"));
  // The recovery folder keeps its database after the rollback, so the files were copied back and
  // not moved.
  EXPECT_TRUE(fs::exists(recovery / "conversations.sqlite"));
}

TEST_F(Backups, RestoreMarkers) {
  save("a");
  const fs::path marker = w.database.parent_path() / "conversations.sqlite.restore-pending";
  // A well-formed name whose folder is missing has nothing to roll back, so the marker is dropped,
  // with or without a newline. A path separator in the name, a wrong prefix or a cut-off name is
  // refused.
  const struct {
    const char* text;
    bool refused;
  } cases[] = {
      {"conversation-recovery-missing", false},
      {"conversation-recovery-missing\n", false},
      {"conversation-recovery-../x", true},
      {"recovery-conversation-xxxxxxxxxx", true},
      {"conversation-recov", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    test_support::write_file(marker, c.text);
    if (c.refused) {
      EXPECT_EQ(parsed(cs::list(w.locks, w.database, kNoAccount)).error(),
                "invalid conversation recovery marker");
      // The marker stays after a refusal, so later opens are refused too and do not carry on with
      // a database in an unknown state.
      EXPECT_TRUE(fs::exists(marker));
    } else {
      // The count of 1 shows that clearing a stale marker left the live database as it was.
      EXPECT_EQ(parsed(cs::list(w.locks, w.database, kNoAccount)).value().size(), 1u);
      EXPECT_FALSE(fs::exists(marker));
    }
  }
}

TEST(StoreLock, APoisonedLockRefusesEveryLaterHolder) {
  store_lock::OperationLock lock;
  // The exception has to pass through run to the caller and mark the lock on its way out. The
  // inner EXPECT_FALSE merely uses the result, which never arrives.
  EXPECT_THROW(EXPECT_FALSE(lock.run([]() -> Status { throw std::runtime_error("inside"); })),
               std::runtime_error);
  bool ran = false;
  // The second holder gets an error in place of an exception, and its callback must not start,
  // since the first may have left its work half done. ran proves that it did not.
  EXPECT_EQ(lock.run([&]() -> Status {
                  ran = true;
                  return {};
                })
                .error(),
            "poisoned lock: another task failed inside");
  EXPECT_FALSE(ran);
}

}  // namespace
