/*
 * Checks how a workspace is split into an index and one content-named file per session, and how it
 * is put together again. Each test works in its own temporary folder, builds sessions with the
 * small helpers below, runs them through save, and then compares what load, load_session and
 * read_index answer with the files on disk. Several tests also write or alter files behind the
 * store's back, such as an old single-file snapshot, an orphaned session file or a foreign index,
 * to pin down what is repaired and what is refused.
 */
#include <gtest/gtest.h>

#include "common/crypto.h"
#include "storage/workspace_store.h"
#include "storage_fixture.h"

namespace {

namespace ws = workspace_store;
namespace fs = std::filesystem;
using storage_test::json;
using storage_test::Workspace;

// The fixed updatedAt is the baseline that the orphan test's later dates are measured against.
// Tests that need an unloaded session erase events from the result.
Json session(const std::string& id, const std::string& title, Json events = Json::array()) {
  return Json{{"id", id}, {"title", title}, {"updatedAt", "2024-01-01"}, {"events", std::move(events)}};
}

// The first session becomes the active one, so the list must not be empty: at(0) throws otherwise.
Json snapshot(std::vector<Json> sessions, Json account = nullptr) {
  return Json{
      {"account", std::move(account)}, {"activeSessionId", sessions.at(0)["id"]}, {"sessions", sessions}};
}

// Lists every entry of the sessions folder, whatever its name. A folder that does not exist gives
// an empty set, since the error goes into ec instead of being thrown.
std::set<std::string> session_files(const Workspace& w) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(workspace_paths::sessions_dir(w.snapshot), ec))
    names.insert(entry.path().filename().string());
  return names;
}

TEST(WorkspaceSave, SplitsIntoContentNamedFilesAndRewritesOnlyChanges) {
  Workspace w;
  const Json first = snapshot({session("a", "A", json(R"([{"type":"x"}])")), session("b", "B")});
  const Json report = ws::save(w.locks, w.snapshot, first).value();
  EXPECT_GT(report["bytesWritten"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(report["path"], workspace_paths::index_path(w.snapshot).string());
  EXPECT_EQ(session_files(w).size(), 2u);
  // Saving the same value again writes nothing at all, not even the index.
  EXPECT_EQ(ws::save(w.locks, w.snapshot, first).value()["bytesWritten"], 0);

  Json changed = first;
  // A file's name follows from its content, so changing an event of session a gives it a new file
  // and removes the old one, while b's file keeps its name. Two files remain and exactly one
  // earlier name is gone.
  changed["sessions"][0]["events"][0]["type"] = "y";
  const auto before = session_files(w);
  ASSERT_TRUE(ws::save(w.locks, w.snapshot, changed).has_value());
  const auto after = session_files(w);
  EXPECT_EQ(after.size(), 2u);
  std::vector<std::string> gone;
  // set_difference needs sorted ranges, which std::set provides.
  std::ranges::set_difference(before, after, std::back_inserter(gone));
  EXPECT_EQ(gone.size(), 1u);
  EXPECT_EQ(ws::load_session(w.locks, w.snapshot, "a", nullptr).value()["events"], json(R"([{"type":"y"}])"));
}

TEST(WorkspaceSave, UnloadedSessionsKeepTheirStoredBody) {
  Workspace w;
  ASSERT_TRUE(ws::save(w.locks, w.snapshot, snapshot({session("a", "A"), session("b", "B", json("[1,2]"))}))
                  .has_value());
  // Builds session b as a caller holds it before loading its history: no events and historyLoaded
  // false. The save must take the new title from here but the events [1,2] from the stored body.
  Json unloaded = session("b", "B2");
  unloaded.erase("events");
  unloaded["historyLoaded"] = false;
  unloaded["queuedMessages"] = json("[1,2,3]");
  // Deliberately disagrees with the list of three messages; the index must hold the counted 3, not
  // this 9.
  unloaded["queuedMessageCount"] = 9;
  ASSERT_TRUE(ws::save(w.locks, w.snapshot, snapshot({session("a", "A"), unloaded})).has_value());
  const Json loaded = ws::load_session(w.locks, w.snapshot, "b", nullptr).value();
  EXPECT_EQ(loaded["events"], json("[1,2]"));
  EXPECT_EQ(loaded["title"], "B2");
  EXPECT_EQ(ws::read_index(w.snapshot).value()["sessions"][1]["queuedMessageCount"], 3);

  // No body was ever stored for c, so there is nothing to keep its events from. Under the same
  // account the entry is left out and the save succeeds; under another account the whole save
  // fails.
  Json unknown = unloaded;
  unknown["id"] = "c";
  ASSERT_TRUE(ws::save(w.locks, w.snapshot, snapshot({session("a", "A"), unknown})).has_value());
  EXPECT_EQ(ws::read_index(w.snapshot).value()["sessions"].size(), 1u);  // dropped without a word
  EXPECT_EQ(
      ws::save(w.locks, w.snapshot, snapshot({session("a", "A"), unknown}, json(R"({"corviUserId":"u2"})")))
          .error(),
      "cannot save an unloaded session without its stored body");

  // The save that dropped c also left b out of the index, so b is stored again before its file is
  // deleted. The index then names a body that is gone, which must be an error and not a silent
  // drop.
  ASSERT_TRUE(ws::save(w.locks, w.snapshot, snapshot({session("a", "A"), session("b", "B")})).has_value());
  for (const auto& name : session_files(w))
    fs::remove(workspace_paths::sessions_dir(w.snapshot) / name);
  EXPECT_EQ(ws::save(w.locks, w.snapshot, snapshot({session("a", "A"), unloaded})).error(),
            "stored workspace session is missing");
}

TEST(WorkspaceSave, CollectsOnlySessionFileNames) {
  Workspace w;
  ASSERT_TRUE(ws::save(w.locks, w.snapshot, snapshot({session("a", "A")})).has_value());
  const fs::path dir = workspace_paths::sessions_dir(w.snapshot);
  // Sixty-four hexadecimal digits and .json have the shape of a session file's name even in
  // capitals, so this file is collected, while 68 digits or another extension are left alone.
  const std::string upper = std::string(64, 'A') + ".json";
  const std::string long_name = std::string(68, 'a') + ".json";
  for (const std::string& name : {upper, long_name, std::string("notes.txt")})
    test_support::write_file(dir / name, "x");
  // The new title gives this save something to write, as an identical one would write nothing.
  ASSERT_TRUE(ws::save(w.locks, w.snapshot, snapshot({session("a", "A2")})).has_value());
  const auto names = session_files(w);
  EXPECT_FALSE(names.contains(upper));
  EXPECT_TRUE(names.contains(long_name));
  EXPECT_TRUE(names.contains("notes.txt"));
}

TEST(WorkspaceSave, RefusesInvalidSessionListsAndForeignIndexVersions) {
  Workspace w;
  const struct {
    Json value;
    const char* error;
  } cases[] = {
      {json(R"({"sessions":{}})"), "workspace sessions must be an array"},
      {json(R"({"sessions":[]})"), "workspace must contain a session"},
      {json(R"({"sessions":[{"id":"","title":"t"}]})"), "invalid workspace session id"},
      {json(R"({"sessions":[{"id":"a","title":"t","events":[]},{"id":"a","title":"t"}]})"),
       "invalid or duplicate workspace session"},
      {json(R"({"sessions":[{"id":"a","title":"t","events":{}}]})"),
       "workspace session events must be an array"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ws::save(w.locks, w.snapshot, c.value).error(), c.error) << c.value.dump();
  // A number 1, a string "2" and a fraction 2.5 are all refused; the version that load reports is
  // the integer 2.
  for (const char* version : {"1", "\"2\"", "2.5"}) {
    // The saves above were all refused, so the folder is not relied on to exist.
    fs::create_directories(w.snapshot.parent_path());
    test_support::write_file(
        workspace_paths::index_path(w.snapshot),
        std::string(R"({"formatVersion":)") + version + R"(,"sessions":[{"id":"a","title":"t"}]})");
    EXPECT_EQ(ws::save(w.locks, w.snapshot, snapshot({session("a", "A")})).error(),
              "unsupported workspace index version");
    EXPECT_EQ(ws::load(w.locks, w.snapshot).error(), "unsupported workspace index version");
  }
}

TEST(WorkspaceLoad, AnEmptyFolderAnswersNullAndCreatesNothing) {
  Workspace w;
  const Json answer = ws::load(w.locks, w.snapshot).value();
  EXPECT_TRUE(answer["snapshot"].is_null());
  EXPECT_TRUE(answer["path"].get<std::string>().ends_with("workspace-index.json"));
  EXPECT_FALSE(fs::exists(w.snapshot.parent_path()));
}

TEST(WorkspaceLoad, SplitsTheLegacySnapshotOnceAndRetiresItsBackupLater) {
  Workspace w;
  fs::create_directories(w.snapshot.parent_path());
  Json legacy = snapshot({session("a", "A", json("[1]")), session("b", "B", json("[2]"))});
  // Names no session, so load must fall back to the first one: a comes with its events, while b
  // comes with an empty list and historyLoaded false.
  legacy["activeSessionId"] = "nobody";
  legacy["settings"] = json(R"({"theme":"dark"})");
  test_support::write_file(w.snapshot, json_policy::canonical(legacy));

  const Json loaded = ws::load(w.locks, w.snapshot).value()["snapshot"];
  EXPECT_EQ(loaded["formatVersion"], 2);
  EXPECT_EQ(loaded["settings"], legacy["settings"]);
  EXPECT_EQ(loaded["activeSessionId"], "a");
  EXPECT_EQ(loaded["sessions"][0]["events"], json("[1]"));
  EXPECT_EQ(loaded["sessions"][1]["events"], Json::array());
  EXPECT_EQ(loaded["sessions"][1]["historyLoaded"], false);
  EXPECT_EQ(session_files(w).size(), 2u);
  const fs::path backup = workspace_paths::legacy_backup_path(w.snapshot);
  EXPECT_FALSE(fs::exists(w.snapshot));
  EXPECT_TRUE(fs::exists(backup));
  ASSERT_TRUE(ws::load(w.locks, w.snapshot).has_value());
  EXPECT_TRUE(fs::exists(backup));  // kept for the rest of the run that made it

  // A backup this run did not make goes once every session file is present.
  Workspace later;
  fs::create_directories(later.snapshot.parent_path());
  // Saving first puts the index and its session file in place, the condition for removing the
  // backup.
  ASSERT_TRUE(ws::save(later.locks, later.snapshot, snapshot({session("a", "A")})).has_value());
  const fs::path old_backup = workspace_paths::legacy_backup_path(later.snapshot);
  test_support::write_file(old_backup, "{}");
  ASSERT_TRUE(ws::load(later.locks, later.snapshot).has_value());
  EXPECT_FALSE(fs::exists(old_backup));
}

TEST(WorkspaceLoad, ALegacySessionWithoutEventsWritesNothing) {
  Workspace w;
  fs::create_directories(w.snapshot.parent_path());
  test_support::write_file(w.snapshot, R"({"sessions":[{"id":"a","title":"A"}]})");
  EXPECT_EQ(ws::load(w.locks, w.snapshot).error(), "invalid legacy workspace session events");
  // The refusal comes before an index is written, so no half-converted workspace is left behind.
  EXPECT_FALSE(fs::exists(workspace_paths::index_path(w.snapshot)));
}

TEST(WorkspaceLoad, RepairsAnEntryANewerWholeOrphanShouldHaveReplaced) {
  Workspace w;
  Json named = session("a", "Named", json("[1]"));
  ASSERT_TRUE(ws::save(w.locks, w.snapshot, snapshot({named})).has_value());
  const fs::path dir = workspace_paths::sessions_dir(w.snapshot);
  const fs::path indexed = dir / *session_files(w).begin();
  // Set back an hour so that the orphans written below have later file times than the indexed
  // file.
  fs::last_write_time(indexed, fs::last_write_time(indexed) - std::chrono::hours(1));

  // Writes a session file the index does not name, under the SHA-256 of its own bytes, so that
  // name and content agree.
  const auto write_orphan = [&](const std::string& updated, const char* events) {
    Json body = session("a", "Orphan", json(events));
    body["updatedAt"] = updated;
    const std::string bytes = json_policy::canonical(body);
    const std::string name = crypto::sha256_hex(bytes) + ".json";
    test_support::write_file(dir / name, bytes);
    return name;
  };
  // Of one session's orphans only the latest file counts.
  const fs::path superseded = dir / write_orphan("2025-01-01", "[9]");
  // Its updatedAt of 2025 is later than the other orphan's 2024-02-01, but its file time is about
  // 59 minutes old, so file time and not updatedAt must decide between the two.
  fs::last_write_time(superseded, fs::last_write_time(indexed) + std::chrono::minutes(1));
  // This file claims the latest date, 2030, but its bytes do not hash to its name and it has no
  // title, so it must not be chosen.
  const std::string truncated = std::string(64, 'b') + ".json";
  test_support::write_file(dir / truncated, R"({"id":"a","events":[],"updatedAt":"2030"})");
  const std::string newer = write_orphan("2024-02-01", "[2]");

  const Json loaded = ws::load(w.locks, w.snapshot).value()["snapshot"];
  EXPECT_EQ(loaded["sessions"][0]["events"], json("[2]"));
  // Only the body comes from the orphan; the title stays the one in the index, whose entry now
  // names the newer file.
  EXPECT_EQ(loaded["sessions"][0]["title"], "Named");
  EXPECT_EQ(ws::read_index(w.snapshot).value()["sessions"][0]["file"], newer);
}

TEST(WorkspaceSession, LoadChecksAccountAndContent) {
  Workspace w;
  const Json account = json(R"({"corviUserId":"u1"})");
  ASSERT_TRUE(
      ws::save(w.locks, w.snapshot, snapshot({session("a", "A"), session("b", "B")}, account)).has_value());
  EXPECT_EQ(ws::load_session(w.locks, w.snapshot, "a", nullptr).error(), "workspace account changed");
  EXPECT_EQ(ws::load_session(w.locks, w.snapshot, "zz", account).error(), "workspace session not found");
  Json index = ws::read_index(w.snapshot).value();
  // Points b's entry at a's file, so loading b finds a body that belongs to another session and
  // must fail instead of answering it.
  index["sessions"][1]["file"] = index["sessions"][0]["file"];
  index["sessions"][1]["status"] = "from-index";
  test_support::write_file(workspace_paths::index_path(w.snapshot), json_policy::canonical(index));
  EXPECT_EQ(ws::load_session(w.locks, w.snapshot, "b", account).error(),
            "workspace session content does not match its index");
}

}  // namespace
