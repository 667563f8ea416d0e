/*
 * Checks how the workspace's older JSON files are brought into the SQLite conversation store. A
 * test writes a snapshot, runs the reconciliation and reads the result back through the store or
 * by direct SQL. The outcome turns on what changed since the last run, which the store remembers
 * as a baseline: a change in the files alone is taken over, while a change on both sides keeps the
 * database's version and stores the other as a recovery. Repeated runs have to settle, so several
 * tests run twice and compare. The import tests hand a snapshot over directly, and the last test
 * covers a fresh installation.
 */
#include <gtest/gtest.h>

#include "common/crypto.h"
#include "storage/conversation_store.h"
#include "storage/workspace_store.h"
#include "storage_fixture.h"

namespace {

namespace cs = conversation_store;
namespace fs = std::filesystem;
using storage_test::json;
using storage_test::parsed;
using storage_test::Workspace;

// The account that the written files belong to and that runs use by default. Tests of a foreign
// account pass another corviUserId.
const Json kAccount = json(R"({"corviUserId":"u1"})");

// Names a session file by the SHA-256 of its bytes, so the name has to be computed from exactly
// the text that is written.
std::string crypto_name(const std::string& bytes) {
  return crypto::sha256_hex(bytes) + ".json";
}

// Fixture shared by the reconciliation and import tests. GoogleTest builds a new one for each
// test, so no database or snapshot carries over.
class Reconciliation : public ::testing::Test {
 protected:
  // Builds a session with one event. Members of extra replace the defaults of the same name whole,
  // so passing a title changes the title and nothing else.
  Json session(const std::string& id, Json extra = Json::object()) {
    Json out = {
        {"id", id}, {"title", "T"}, {"updatedAt", "2024-01-01"}, {"events", json(R"([{"type":"a"}])")}};
    out.update(extra);
    return out;
  }
  // The older single-file snapshot of the account.
  void write_files(std::vector<Json> sessions, Json settings = json(R"({"theme":"dark"})")) {
    // Each call replaces the entire snapshot, so a session left out of a later call is no longer
    // in the files.
    fs::create_directories(w.snapshot.parent_path());
    const Json snapshot = {{"account", kAccount}, {"settings", settings}, {"sessions", sessions}};
    test_support::write_file(w.snapshot, json_policy::canonical(snapshot));
  }
  Status run(const Json& account = kAccount) {
    return cs::reconcile(w.locks, w.database, w.snapshot, account);
  }
  // Every row of every table, to see that a run wrote nothing.
  std::string dump() {
    std::string out;
    for (const char* table : {"conversations", "conversation_events", "workspace_state", "legacy_baseline",
                              "workspace_baseline", "workspace_recovery", "archived_recovery"})
      out += w.scalar(std::string("SELECT group_concat(quote(x),'|') FROM (SELECT json_array(*) AS x FROM ") +
                      table + ")");
    return out;
  }
  // Takes the value without looking at the error, so it suits ids that have to exist. Where a
  // conversation should be gone, the tests call cs::load themselves and read the error.
  Json load(const std::string& id) { return parsed(cs::load(w.locks, w.database, kAccount, id)).value(); }
  Json listed_ids() {
    Json ids = Json::array();
    const Json listed = parsed(cs::list(w.locks, w.database, kAccount)).value();
    for (const Json& entry : listed)
      ids.push_back(entry["meta"]["id"]);
    return ids;
  }
  // Finds a recovery by the prefix of its id. The text is empty when there is none, which tests
  // use to show that no recovery was made.
  std::string recovery_id() {
    return w.scalar("SELECT id FROM conversations WHERE id LIKE 'legacy-recovery-%'");
  }

  Workspace w;
};

TEST_F(Reconciliation, WithoutFilesOrForAnotherAccountNothingIsOpened) {
  EXPECT_TRUE(run().has_value());
  // Having nothing to fold in counts as success, and the database file is not even created.
  EXPECT_FALSE(fs::exists(w.database));
  write_files({session("c1")});
  // The files belong to u1, so a run for u2 passes over them and reports no error.
  EXPECT_TRUE(run(json(R"({"corviUserId":"u2"})")).has_value());
  EXPECT_FALSE(fs::exists(w.database));
}

TEST_F(Reconciliation, FoldsTheFilesInOnceAndRerunsWriteNothing) {
  write_files({session("c1"), session("c2")});
  ASSERT_TRUE(run().has_value());
  EXPECT_EQ(load("c1")["revision"], 1);
  // The workspace state is the snapshot without its sessions, which are stored as conversations of
  // their own.
  EXPECT_EQ(cs::state(w.locks, w.database, kAccount).value()["state"],
            json(R"({"account":{"corviUserId":"u1"},"settings":{"theme":"dark"}})"));
  const std::string after_first = dump();
  ASSERT_TRUE(run().has_value());
  EXPECT_EQ(dump(), after_first);

  // A change in the files alone replaces the conversation.
  write_files({session("c1", json(R"({"title":"New"})")), session("c2")});
  ASSERT_TRUE(run().has_value());
  // The stored row still matched the baseline of the first run, so the files' version could
  // replace it without a conflict. That write raises the revision from 1 to 2.
  EXPECT_EQ(load("c1")["revision"], 2);
  EXPECT_EQ(load("c1")["meta"]["title"], "New");

  // Volatile members only move the baseline.
  write_files(
      {session("c1", json(R"({"title":"New","updatedAt":"2024-05-05","status":"idle"})")), session("c2")});
  ASSERT_TRUE(run().has_value());
  // Here updatedAt and status are the volatile members. The conversation keeps its revision and
  // its old date, while the baseline takes the new date.
  EXPECT_EQ(load("c1")["revision"], 2);
  EXPECT_EQ(load("c1")["meta"]["updatedAt"], "2024-01-01");
  EXPECT_EQ(w.scalar("SELECT json_extract(body,'$.updatedAt') FROM legacy_baseline WHERE id='c1'"),
            "2024-05-05");
}

TEST_F(Reconciliation, WhenBothSidesChangedTheFilesVersionBecomesARecovery) {
  write_files({session("c1")}, json("1"));
  ASSERT_TRUE(run().has_value());
  const Json stored = load("c1");
  // Changes the database's side: one more save on top of revision 1 makes revision 2, so the row
  // no longer matches the baseline left by the first run.
  ASSERT_TRUE(cs::save(w.locks, w.database, kAccount, "c1", 1, stored["meta"], 1,
                       std::vector<Json>{json(R"({"type":"db"})")})
                  .has_value());
  ASSERT_TRUE(cs::save_state(w.locks, w.database, kAccount, json(R"({"db":true})"), 1).has_value());
  // Changes the files' side as well, in both the title and the settings, so the conversation and
  // the workspace state each meet a conflict.
  write_files({session("c1", json(R"({"title":"Files"})"))}, json("2"));
  ASSERT_TRUE(run().has_value());

  EXPECT_EQ(load("c1")["revision"], 2);
  EXPECT_EQ(load("c1")["meta"]["title"], "T");
  const std::string recovery = recovery_id();
  // The id is the prefix followed by 64 characters.
  ASSERT_EQ(recovery.size(), std::string("legacy-recovery-").size() + 64);
  EXPECT_EQ(load(recovery)["meta"]["recoveryOriginalId"], "c1");
  EXPECT_EQ(load(recovery)["meta"]["title"], "Files");
  const Json state = cs::state(w.locks, w.database, kAccount).value();
  EXPECT_EQ(state["revision"], 2);
  EXPECT_EQ(state["state"], json(R"({"db":true})"));
  // The settings that lost are kept with the state as a recovery of their own: the database's
  // state stays current, and the files' value 2 can still be read.
  ASSERT_EQ(state["recoveries"].size(), 1u);
  EXPECT_EQ(state["recoveries"][0]["state"]["settings"], 2);

  // The conflict still stands in the files, so this rerun shows that the same difference does not
  // produce a second recovery.
  const std::string settled = dump();
  ASSERT_TRUE(run().has_value());
  EXPECT_EQ(dump(), settled);
}

TEST_F(Reconciliation, FirstSightComparesWholeValuesWithTheStrictEquality) {
  // Stored first by another way: no baseline yet.
  const struct {
    const char* stored;
    const char* files;
    bool conflict;
  } cases[] = {
      {R"({"id":"c1","n":1,"extra":true})", R"({"n":1})", false},  // members only the copy has do not count
      {R"({"id":"c1","n":1})", R"({"n":1.0})", true},              // 1 and 1.0 differ
      {R"({"id":"c1"})", R"({"n":null})", true},  // absent is not null when whole values compare
      {R"({"id":"c1","serverConversationId":"s1"})", R"({"serverConversationId":"s2"})", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files);
    // The cases share one database, so each takes a fresh id: c0, c1, c2 and c3. The id inside the
    // stored text is overwritten below.
    const std::string id = "c" + std::to_string(n++);
    Json meta = json(c.stored);
    meta["id"] = id;
    // The title, the date and the event match what session() writes, so only the member named in
    // the case can cause a conflict.
    meta["title"] = "T";
    meta["updatedAt"] = "2024-01-01";
    ASSERT_TRUE(
        cs::save(w.locks, w.database, kAccount, id, 0, meta, 0, std::vector<Json>{json(R"({"type":"a"})")})
            .has_value());
    write_files({session(id, json(c.files))});
    ASSERT_TRUE(run().has_value());
    // Recoveries are counted by the conversation they came from, because those of earlier cases
    // are still in the table.
    EXPECT_EQ(
        w.scalar("SELECT COUNT(*) FROM conversations WHERE json_extract(meta,'$.recoveryOriginalId')='" + id +
                 "'"),
        c.conflict ? "1" : "0");
    // With or without a conflict, the stored conversation itself is not rewritten.
    EXPECT_EQ(load(id)["revision"], 1);
  }
}

TEST_F(Reconciliation, SessionsOfArchivedConversationsAreSetAside) {
  write_files({session("c1")});
  ASSERT_TRUE(run().has_value());
  ASSERT_TRUE(cs::archive(w.locks, w.database, kAccount, "c1", 1).has_value());
  // The new title makes the file differ from what was archived, so there is something to set
  // aside.
  write_files({session("c1", json(R"({"title":"Later"})"))});
  ASSERT_TRUE(run().has_value());
  // The second run meets the same file again and must not add another copy, hence the single
  // recovery below.
  ASSERT_TRUE(run().has_value());
  const Json recoveries = cs::archived_recoveries(w.locks, w.database, kAccount).value();
  ASSERT_EQ(recoveries.size(), 1u);
  EXPECT_EQ(recoveries[0]["originalId"], "c1");
  EXPECT_EQ(recoveries[0]["body"]["title"], "Later");
  EXPECT_EQ(recoveries[0]["id"].get<std::string>().size(), 64u);
}

TEST_F(Reconciliation, ServerAliasesGiveWayToTheirLocalConversation) {
  // A completion event that carries no content: the stock word for its title and summary, and
  // empty lists.
  const Json placeholder =
      json(R"([{"type":"task.completed","result":{"kind":"turn","runId":"r1","summary":"完成",
      "title":"完成","terminalStatus":"completed","affectedItems":[],"followUps":[],"stats":[]}}])");
  const Json local = session("c1", json(R"({"serverConversationId":"s1"})"));
  // An alias has an id made of "server:" and the server's conversation id. This one names the same
  // conversation s1 as the local c1 and holds only the placeholder, so it can go without a trace.
  Json bare = session("server:s1", json(R"({"serverConversationId":"s1","serverRunId":"r1"})"));
  bare["events"] = placeholder;
  write_files({local, bare});
  ASSERT_TRUE(run().has_value());
  EXPECT_EQ(listed_ids(), json(R"(["c1"])"));

  Json changed = bare;
  changed["id"] = "server:s2";
  changed["serverConversationId"] = "s2";
  Json other_local = session("c2", json(R"({"serverConversationId":"s2"})"));
  // A summary other than the stock word makes this alias worth keeping. It becomes a recovery of
  // c2, the local conversation with the same server id s2.
  changed["events"][0]["result"]["summary"] = "done";
  write_files({local, other_local, changed});
  ASSERT_TRUE(run().has_value());
  const std::string recovery = recovery_id();
  ASSERT_FALSE(recovery.empty());
  EXPECT_EQ(load(recovery)["meta"]["recoveryOriginalId"], "c2");
  // The recovery gives up the server id, so c2 remains the one conversation that claims s2.
  EXPECT_FALSE(load(recovery)["meta"].contains("serverConversationId"));
  EXPECT_EQ(parsed(cs::load(w.locks, w.database, kAccount, "server:s2")).error(), "conversation_not_found");
}

TEST_F(Reconciliation, ADatabaseAliasIsDeletedOnceItsTargetExists) {
  // The alias is in the database before its local conversation. Its queued message is content that
  // deleting it would lose.
  ASSERT_TRUE(
      cs::save(w.locks, w.database, kAccount, "server:s1", 0,
               json(R"({"id":"server:s1","serverConversationId":"s1","title":"T","queuedMessages":[1]})"), 0,
               {})
          .has_value());
  write_files({session("c1", json(R"({"serverConversationId":"s1"})"))});
  ASSERT_TRUE(run().has_value());  // the target reaches the database in this run
  EXPECT_TRUE(recovery_id().empty());
  // Only now is c1 in the database when the run begins, so the alias can be turned into a recovery
  // and deleted. The first run had to leave it alone.
  ASSERT_TRUE(run().has_value());
  const std::string recovery = recovery_id();
  ASSERT_FALSE(recovery.empty());
  EXPECT_EQ(load(recovery)["meta"]["queuedMessages"], json("[1]"));
  EXPECT_EQ(parsed(cs::load(w.locks, w.database, kAccount, "server:s1")).error(), "conversation_not_found");
}

TEST_F(Reconciliation, ANewerUnreferencedSessionFileWinsOverTheIndexedOne) {
  Json indexed = session("c1", json(R"({"title":"Summary"})"));
  const Json snapshot = {{"account", kAccount}, {"sessions", Json::array({indexed})}};
  ASSERT_TRUE(workspace_store::save(w.locks, w.snapshot, snapshot).has_value());
  const fs::path dir = workspace_paths::sessions_dir(w.snapshot);
  // Moves the files just saved an hour back, so the one written next is newer even where file
  // times are coarse.
  for (const auto& entry : fs::directory_iterator(dir))
    fs::last_write_time(entry.path(), fs::last_write_time(entry.path()) - std::chrono::hours(1));
  Json newer = session("c1", json(R"({"title":"Body","updatedAt":"2024-06-01","status":"running"})"));
  newer["events"] = json(R"([{"type":"newer"}])");
  const std::string bytes = json_policy::canonical(newer);
  // Written beside the indexed files without touching the index, so only a search of the folder
  // can find it.
  test_support::write_file(dir / (crypto_name(bytes)), bytes);
  ASSERT_TRUE(run().has_value());
  const Json stored = load("c1");
  EXPECT_EQ(stored["events"], json(R"([{"type":"newer"}])"));
  // The result is a mixture: events and status come from the newer file, while the title stays the
  // one in the index.
  EXPECT_EQ(stored["meta"]["title"], "Summary");
  EXPECT_EQ(stored["meta"]["status"], "running");
}

class Import : public Reconciliation {
 protected:
  // Builds a snapshot in memory. Unlike write_files it puts nothing on disk, since the import
  // takes the value itself.
  Json snapshot(std::vector<Json> sessions, Json account = kAccount) {
    return Json{{"version", 1}, {"account", account}, {"activeSessionId", "c1"}, {"sessions", sessions}};
  }
  // True means that the snapshot was imported and false that there was no need to; a snapshot that
  // cannot be taken gives an error.
  Result<bool> import(const Json& value) {
    return cs::import_local_workspace_snapshot(w.locks, w.snapshot, kAccount, value);
  }
};

TEST_F(Import, RefusesSnapshotsItCannotTakeAndTouchesNothing) {
  // Each case breaks one rule: another account, no sessions at all, the same id twice, and an
  // empty id.
  const struct {
    Json snapshot;
    const char* error;
  } cases[] = {
      {snapshot({session("c1")}, json(R"({"corviUserId":"u2"})")), "workspace account changed"},
      {snapshot({}), "invalid workspace sessions"},
      {snapshot({session("c1"), session("c1")}), "invalid workspace session"},
      {snapshot({session("")}), "invalid workspace session id"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(import(c.snapshot).error(), c.error);
  EXPECT_FALSE(fs::exists(w.database));
  // With snapshot files already on disk the import declines with false, again without creating the
  // database.
  write_files({session("c9")});
  EXPECT_EQ(import(snapshot({session("c1")})).value(), false);
  EXPECT_FALSE(fs::exists(w.database));
}

TEST_F(Import, ImportsOncePerAccountWithABackup) {
  ASSERT_TRUE(cs::save(w.locks, w.database, kAccount, "old", 0, json(R"({"id":"old"})"), 0, {}).has_value());
  ASSERT_TRUE(cs::archive(w.locks, w.database, kAccount, "old", 1).has_value());
  EXPECT_EQ(import(snapshot({session("c1")})).value(), false);  // an archived conversation counts
  // Starts over without a store. SQLite keeps recent writes in the -wal file, so it has to go
  // together with the database, or old pages could be met by the new one.
  fs::remove(w.database);
  for (const char* suffix : {"-wal", "-shm"})
    fs::remove(w.database.string() + suffix);

  EXPECT_EQ(import(snapshot({session("c1"), session("c2"), session("c3")})).value(), true);
  EXPECT_EQ(w.count("conversations"), 3);
  EXPECT_EQ(load("c3")["events"], json(R"([{"type":"a"}])"));
  EXPECT_EQ(cs::state(w.locks, w.database, kAccount).value()["revision"], 1);
  EXPECT_EQ(cs::list_backups(w.locks, w.database).value().size(), 1u);
  // The account now has conversations, so a second import does nothing and makes no further
  // backup.
  EXPECT_EQ(import(snapshot({session("c1")})).value(), false);
  EXPECT_EQ(cs::list_backups(w.locks, w.database).value().size(), 1u);
}

TEST(StoreInitialisation, AFreshInstallationGetsADatabaseAndItsFirstBackup) {
  Workspace w;
  ASSERT_TRUE(cs::initialize(w.locks, w.snapshot, nullptr).has_value());
  // SQLite keeps user_version in the database file for the application's own use; a new store
  // carries 2.
  EXPECT_EQ(w.scalar("PRAGMA user_version"), "2");
  EXPECT_EQ(cs::list_backups(w.locks, w.database).value().size(), 1u);
}

}  // namespace
