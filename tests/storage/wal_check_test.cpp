// The write-ahead log check against logs SQLite itself wrote, whole and
// damaged in the ways a disk or a stray write damages them, each also opened
// by SQLite to see that the check and SQLite agree on what it replays.
#include <gtest/gtest.h>

#include <functional>

#include <SQLiteCpp/Database.h>

#include "storage/storage_files.h"
#include "storage/wal_check.h"
#include "support/temp_dir.h"
#include "support/write_ahead_log.h"

namespace wal_check_test {

namespace fs = std::filesystem;

constexpr std::size_t kHeader = 32;

// A database and its log as they lie on disk while the log is not folded back.
struct Written {
  std::string database;
  std::string log;

  std::size_t frames() const { return test_support::wal_frames(log); }
  std::size_t frame(std::size_t index) const { return test_support::wal_frame_at(log, index); }
};

class WalCheck : public ::testing::Test {
 protected:
  test_support::TempDir dir{"corvi-wal-check"};
  int replays = 0;

  fs::path file(const std::string& name) const { return dir.path() / name; }

  // `transactions` saves of a few kilobytes each, one transaction apiece,
  // written while a reader holds the log open so nothing is folded back;
  // `before` runs first on the writer's connection.
  Written write(int transactions, const std::function<void(SQLite::Database&)>& before = {}) {
    const fs::path path = file("written.sqlite");
    SQLite::Database writer(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    writer.exec("PRAGMA journal_mode=WAL; CREATE TABLE saves(id INTEGER PRIMARY KEY, body BLOB)");
    if (before) before(writer);
    SQLite::Database reader(path, SQLite::OPEN_READONLY);
    reader.exec("BEGIN");
    reader.execAndGet("SELECT COUNT(*) FROM saves");
    for (int i = 0; i < transactions; ++i)
      writer.exec("INSERT INTO saves(body) VALUES(randomblob(3000))");
    return snapshot(path);
  }
  Written snapshot(const fs::path& path) const {
    return {.database = storage_files::read_whole_file(path).value(),
            .log = storage_files::read_whole_file(path.string() + "-wal").value()};
  }

  // What SQLite makes of the database beside `log` on opening it afresh: the
  // frames it replays.
  std::size_t replayed(const Written& written, const std::string& log) {
    const fs::path path = file("replay" + std::to_string(++replays) + ".sqlite");
    EXPECT_TRUE(storage_files::write_private_file(path, written.database));
    EXPECT_TRUE(storage_files::write_private_file(path.string() + "-wal", log));
    SQLite::Database db(path, SQLite::OPEN_READWRITE);
    SQLite::Statement checkpoint(db, "PRAGMA wal_checkpoint(PASSIVE)");
    EXPECT_TRUE(checkpoint.executeStep());
    return static_cast<std::size_t>(checkpoint.getColumn(1).getInt64());
  }
};

void flip(std::string& log, std::size_t at) {
  log[at] = static_cast<char>(log[at] ^ 0x40);
}

TEST_F(WalCheck, DamageIsToldFromWhatACrashLeaves) {
  const Written written = write(20);
  const std::size_t frames = written.frames();
  ASSERT_GT(frames, 20u);
  const std::size_t middle = written.frame(frames / 2);
  const std::size_t last = written.frame(frames - 1);
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    bool reported;
  };
  const std::vector<Case> cases = {
      {"whole", [](std::string&) {}, false},
      {"a byte of a middle frame's page", [](std::string& log) { test_support::damage_middle_frame(log); },
       true},
      {"a middle frame's page number", [&](std::string& log) { flip(log, middle + 3); }, true},
      {"a middle frame's salt", [&](std::string& log) { flip(log, middle + 9); }, true},
      {"a middle frame's checksum", [&](std::string& log) { flip(log, middle + 17); }, true},
      {"the header's salt", [](std::string& log) { flip(log, 17); }, true},
      {"the header's signature", [](std::string& log) { flip(log, 0); }, true},
      {"the header's page size", [](std::string& log) { flip(log, 10); }, true},
      {"zeroed", [](std::string& log) { log.assign(log.size(), '\0'); }, true},
      // Each of these is what a crash in the middle of writing leaves.
      {"cut in half", [](std::string& log) { log.resize(log.size() / 2); }, false},
      {"cut at a frame", [&](std::string& log) { log.resize(middle); }, false},
      {"cut inside the header", [](std::string& log) { log.resize(20); }, false},
      {"the header alone", [](std::string& log) { log.resize(kHeader); }, false},
      {"the last frame's page", [&](std::string& log) { flip(log, last + 24 + 100); }, false},
      {"a frame begun after the last", [&](std::string& log) { log += log.substr(last, 24 + 512); }, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    std::string log = written.log;
    test.damage(log);
    const wal_check::Finding finding = wal_check::check(log);
    EXPECT_EQ(finding.damage.has_value(), test.reported) << finding.damage.value_or("");
    EXPECT_EQ(finding.committed, replayed(written, log));
  }
  // The whole log is replayed to its end.
  EXPECT_EQ(wal_check::check(written.log).committed, frames);
}

// Leftover frames of an earlier generation after the current ones.
TEST_F(WalCheck, FramesOfAnEarlierLogAreNotDamage) {
  const fs::path path = file("generations.sqlite");
  SQLite::Database writer(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  writer.exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE saves(body BLOB)");
  for (int i = 0; i < 20; ++i)
    writer.exec("INSERT INTO saves VALUES(randomblob(3000))");
  writer.exec("PRAGMA wal_checkpoint(PASSIVE)");
  // The next write starts the log again from its beginning, under new salts.
  for (int i = 0; i < 3; ++i)
    writer.exec("INSERT INTO saves VALUES(randomblob(3000))");
  const Written written = snapshot(path);
  const wal_check::Finding finding = wal_check::check(written.log);
  EXPECT_FALSE(finding.damage) << *finding.damage;
  EXPECT_LT(finding.committed, finding.frames / 2);
  EXPECT_EQ(finding.committed, replayed(written, written.log));

  std::string damaged = written.log;
  flip(damaged, written.frame(1) + 24 + 100);
  EXPECT_TRUE(wal_check::check(damaged).damage);
}

// A transaction too large for the page cache spills frames into the log before
// its commit and writes some of them again in place: the log a crash leaves
// then has a frame that fails its checksum with sound frames after it.
TEST_F(WalCheck, UnfinishedTransactionThatRewroteItsFramesIsNotDamage) {
  const fs::path path = file("spilled.sqlite");
  SQLite::Database writer(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  writer.exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE saves(body BLOB)");
  writer.exec("INSERT INTO saves VALUES(randomblob(3000))");
  writer.exec("PRAGMA cache_size=2; BEGIN");
  for (int i = 0; i < 100; ++i)
    writer.exec("INSERT INTO saves VALUES(randomblob(700))");
  writer.exec("UPDATE saves SET body=randomblob(700)");
  const Written written = snapshot(path);
  writer.exec("COMMIT");
  const wal_check::Finding finding = wal_check::check(written.log);
  EXPECT_FALSE(finding.damage) << *finding.damage;
  EXPECT_GT(finding.frames, finding.committed + 10);  // frames of the unfinished transaction
  EXPECT_EQ(finding.committed, replayed(written, written.log));
}

}  // namespace wal_check_test
