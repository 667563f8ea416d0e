// What the conversation store keeps through damaged files, interrupted
// backups and a full disk.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/fault_hook.h"
#include "storage/conversation_database.h"
#include "storage/conversation_store.h"
#include "storage/workspace_store.h"
#include "storage_fixture.h"
#include "support/full_disk.h"

namespace conversation_safety {

namespace cs = conversation_store;
namespace fs = std::filesystem;
using storage_test::json;
using storage_test::parsed;
using storage_test::Workspace;

// A null account stands for nobody signed in; such conversations are stored under the empty
// account key.
const Json kNobody = nullptr;

// Makes a first save, with expected revision 0 and no kept events, so an id can be used once per
// database. A failed assertion here ends this helper but not the calling test.
void save(Workspace& w, const std::string& id) {
  ASSERT_TRUE(
      cs::save(w.locks, w.database, kNobody, id, 0, Json{{"id", id}}, 0, std::vector<Json>{Json{{"t", 1}}})
          .has_value());
}

// The number of conversations in a backup generation; -1 when it is missing or unreadable.
int conversations_in(const fs::path& copy) {
  // Validation comes before the open, so a damaged copy yields -1 where the query would otherwise
  // throw. An intact but empty copy yields 0, which keeps the two apart.
  if (!fs::exists(copy) || !cs::validate_backup(copy)) return -1;
  SQLite::Database db(copy, SQLite::OPEN_READONLY);
  return db.execAndGet("SELECT COUNT(*) FROM conversations").getInt();
}

// Counts run from newest to oldest: {3, 2, 1} means that generation 0 holds three conversations
// and generation 2 holds one.
std::vector<int> generations(const fs::path& database) {
  return {conversations_in(cs::backup_path(database, 0)), conversations_in(cs::backup_path(database, 1)),
          conversations_in(cs::backup_path(database, 2))};
}

std::vector<fs::path> named(const fs::path& folder, std::string_view part) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().find(part) != std::string::npos) found.push_back(entry.path());
  return found;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(ConversationStoreSafety, AnUnreadableDatabaseIsSetAsideNeverTakenAsEmpty) {
  std::string header_only;
  {
    test_support::TempDir scratch;
    // The temporary connection closes at the end of this statement, so the bytes are on disk
    // before read_all takes them. The result has a SQLite header but none of the store's tables.
    SQLite::Database(scratch / "x.sqlite", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE)
        .exec("PRAGMA user_version=0; VACUUM;");
    header_only = read_all(scratch / "x.sqlite");
  }
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"zero-length", ""},
      {"garbage", std::string(8192, 'x')},
      {"a database without the schema", header_only},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace w;
    save(w, "a");
    // Three backups fill all the generations, so one wrongly taken from the damaged file would
    // push a good copy out.
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(cs::backup(w.locks, w.database).has_value());
    fs::remove(w.database);
    test_support::write_file(w.database, c.content);

    // Four starts are one more than there are generations: if each stored the damaged database, no
    // good copy would be left. Only the first has to report the set-aside; the later ones are
    // judged by what remains on disk.
    for (int start = 0; start < 4; ++start) {
      const Status backed_up = cs::backup(w.locks, w.database);
      if (start == 0) {
        ASSERT_FALSE(backed_up.has_value());
        EXPECT_TRUE(backed_up.error().starts_with(cs::kDatabaseSetAside)) << backed_up.error();
      }
    }
    // The damaged file waits under a dated name, byte for byte, and every
    // backup still holds the conversation: none is taken while the set-aside
    // database awaits a restore.
    const auto kept = named(w.database.parent_path(), ".damaged-");
    ASSERT_EQ(kept.size(), 1u);
    // Compared as a plain condition, so a mismatch does not print 8192 bytes of content.
    EXPECT_TRUE(read_all(kept[0]) == c.content);
    EXPECT_EQ(generations(w.database), (std::vector<int>{1, 1, 1}));
    EXPECT_EQ(parsed(cs::list(w.locks, w.database, kNobody)).value(), Json::array());
    // Restoring the oldest generation shows that even the copy nearest to being rotated out
    // survived the four starts.
    ASSERT_TRUE(cs::restore_backup(w.locks, w.database, 2).has_value());
    EXPECT_EQ(parsed(cs::list(w.locks, w.database, kNobody)).value().size(), 1u);
  }
}

// Before the failing call the generations hold 3, 2, 1 and the live database 4. A backup copies
// generation 1 over 2, then 0 over 1, and renames the new copy to 0 last. Stopped at the second
// copy it leaves 3, 2, 2; stopped at the last rename, 3, 3, 2. No state has a gap or a broken
// file, and a retry simply rotates from there, so 3, 3, 2 becomes 4, 3, 3.
TEST(ConversationStoreSafety, ABackupStoppedAtAnyStepLeavesEveryGenerationWhole) {
  const struct {
    const char* step;
    int occurrence;
    std::vector<int> after;
    std::vector<int> retried;
  } cases[] = {
      {"backup: copy a generation", 1, {3, 2, 1}, {4, 3, 2}},
      {"backup: rename a generation", 1, {3, 2, 1}, {4, 3, 2}},
      {"backup: copy a generation", 2, {3, 2, 2}, {4, 3, 2}},
      {"backup: rename a generation", 2, {3, 2, 2}, {4, 3, 2}},
      {"backup: rename the new copy", 1, {3, 3, 2}, {4, 3, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.step << " #" << c.occurrence);
    Workspace w;
    for (const char* id : {"a", "b", "c"}) {
      save(w, id);
      ASSERT_TRUE(cs::backup(w.locks, w.database).has_value());
    }
    save(w, "d");
    int seen = 0;
    // The same step name occurs once per rotated generation, so the counter picks which pass
    // fails. The lambda refers to seen and c, so the hook has to be cleared before they go out of
    // scope.
    fault_hook::set([&](std::string_view step) -> Status {
      if (step == c.step && ++seen == c.occurrence) return fail("No space left on device");
      return {};
    });
    EXPECT_FALSE(cs::backup(w.locks, w.database).has_value());
    fault_hook::set({});
    EXPECT_EQ(generations(w.database), c.after);
    // The failed call must remove its own temporary files; this is checked before the retry, which
    // could sweep them itself.
    EXPECT_TRUE(named(w.database.parent_path(), ".tmp").empty());
    ASSERT_TRUE(cs::backup(w.locks, w.database).has_value());
    EXPECT_EQ(generations(w.database), c.retried);
  }
}

TEST(ConversationStoreSafety, ASecondProcessIsRefusedTheStore) {
  Workspace w;
  const fs::path folder = w.database.parent_path();
  fs::create_directories(folder);
  // The pipe orders the two processes: the child writes its byte only after it holds the lock, and
  // the parent makes no store call before reading it.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t owner = ::fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    // Another process that owns the store.
    const int fd = ::open((folder / ".store-owner.lock").c_str(), O_RDWR | O_CREAT, 0600);
    // The kernel releases a flock lock when its holder dies, so killing the child is enough to
    // free the store for the last check.
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  const auto listed = parsed(cs::list(w.locks, w.database, kNobody));
  // The workspace snapshot is refused as well as the database, so one owner lock covers both kinds
  // of file.
  const auto loaded = workspace_store::load(w.locks, w.snapshot);
  ::kill(owner, SIGKILL);
  ::waitpid(owner, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  // Results are judged only after the child is killed and reaped, because a failing ASSERT returns
  // at once and would leave it paused forever.
  ASSERT_FALSE(listed.has_value());
  EXPECT_TRUE(listed.error().starts_with("workspace_store_in_use")) << listed.error();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().starts_with("workspace_store_in_use")) << loaded.error();
  // A refused call must not have created the database on its way to the lock.
  EXPECT_FALSE(fs::exists(w.database));
  // Once the other process is gone the store is this one's.
  EXPECT_TRUE(parsed(cs::list(w.locks, w.database, kNobody)).has_value());
}

// Copies an interrupted backup, migration or creation left (a kill between
// the copy and its rename) are swept by the next backup; the generations stay.
TEST(ConversationStoreSafety, TheNextBackupSweepsWhatAnInterruptedOneLeft) {
  Workspace w;
  save(w, "a");
  ASSERT_TRUE(cs::backup(w.locks, w.database).has_value());
  const fs::path folder = w.database.parent_path();
  const std::vector<std::string> leftovers = {
      "conversations.sqlite.backup.0b5e6c1e-0000-4000-8000-000000000000.tmp",
      "conversations.sqlite.backup.0b5e6c1e-0000-4000-8000-000000000000.tmp-journal",
      "conversations.sqlite.new.0b5e6c1e-0000-4000-8000-000000000001.tmp",
      "conversations.sqlite.pre-v2.0b5e6c1e-0000-4000-8000-000000000002.tmp"};
  for (const std::string& name : leftovers)
    test_support::write_file(folder / name, "left over");
  ASSERT_TRUE(cs::backup(w.locks, w.database).has_value());
  EXPECT_TRUE(named(folder, ".tmp").empty());
  // Two successful backups fill two generations. The third stays missing, so the leftovers were
  // removed and not taken for a generation.
  EXPECT_EQ(generations(w.database), (std::vector<int>{1, 1, -1}));
}

// On a fresh profile the first write already claims the store: a process
// that wrote first owns it, and the other is refused instead of writing beside it.
TEST(ConversationStoreSafety, TheFirstWriteOnAFreshProfileClaimsTheStore) {
  Workspace w;
  // Even the folder is missing here, so the first save has to create it before it can claim the
  // store inside it.
  ASSERT_FALSE(fs::exists(w.snapshot.parent_path()));
  const Json snapshot = json(
      R"({"account":null,"activeSessionId":"a","sessions":[{"id":"a","title":"A","updatedAt":"2024-01-01","events":[]}]})");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t first = ::fork();
  ASSERT_GE(first, 0);
  if (first == 0) {
    // The child claims through its own Locks object, as a separate program would, and keeps it
    // alive while paused so that the claim stays held.
    store_lock::Locks locks;
    if (!workspace_store::save(locks, w.snapshot, snapshot)) ::_exit(1);
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  char byte = 0;
  // Only noted here and asserted after the cleanup, so a failed first save cannot skip the kill.
  const bool saved = ::read(ready[0], &byte, 1) == 1;
  const auto second = workspace_store::save(w.locks, w.snapshot, snapshot);
  ::kill(first, SIGKILL);
  ::waitpid(first, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_TRUE(saved);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().starts_with("workspace_store_in_use")) << second.error();
}

TEST(ConversationStoreSafety, OnAFullDiskHistoryStaysReadableAndWritesSayTheDiskIsFull) {
  test_support::TempDir dir("corvi-full-disk");
  const fs::path database = dir / "conversations.sqlite";
  store_lock::Locks locks;
  // The callback reports through one string, "listing|save", which is checked after it returns.
  // Both conversations are saved before the disk is filled, so the listing has something to read.
  const auto answer = test_support::on_small_disk(dir.path(), "256k", [&]() -> std::string {
    for (const char* id : {"a", "b"})
      if (!cs::save(locks, database, kNobody, id, 0, Json{{"id", id}}, 0, {})) return "save failed";
    test_support::fill_disk(dir.path());
    std::string out;
    const auto listed = parsed(cs::list(locks, database, kNobody));
    out += listed ? std::to_string(listed->size()) : listed.error();
    out += "|";
    // The error is cut to the length of kDiskFull, so only its leading code is compared and the
    // rest of the message may vary.
    const auto saved = cs::save(locks, database, kNobody, "c", 0, Json{{"id", "c"}}, 0, {});
    out += saved ? std::string("saved") : saved.error().substr(0, cs::kDiskFull.size());
    return out;
  });
  if (!answer) GTEST_SKIP() << "no user and mount namespaces here";
  EXPECT_EQ(*answer, "2|disk_full");
}

}  // namespace conversation_safety
