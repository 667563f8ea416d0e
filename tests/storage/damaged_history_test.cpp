// A damaged history through the commands the window calls at each start: a
// set-aside database is reported at every start until a backup is restored or
// a new history begun, with every backup kept meanwhile; one unreadable
// session file of the older workspace format costs that session only; a
// write-ahead log damaged in the middle is copied aside and reported.
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <sys/stat.h>

#include "common/json_policy.h"
#include "common/subprocess.h"
#include "shell/corvi_desktop_lib.h"
#include "storage/storage_files.h"
#include "support/headless_app.h"
#include "support/temp_dir.h"
#include "support/write_ahead_log.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;

const Json kAccount = Json{{"corviUserId", "u1"}, {"email", nullptr}};

class DataHome {
 public:
  TempDir dir{"corvi-damaged-history"};
  DataHome() {
    ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    ::setenv("HOME", dir.path().c_str(), 1);
    subprocess::keep_environment();
  }
};

class DamagedHistory : public ::testing::Test {
 protected:
  DataHome home;
  std::unique_ptr<test_support::HeadlessApp> app = start();

  static std::unique_ptr<test_support::HeadlessApp> start() {
    return std::make_unique<test_support::HeadlessApp>(
        *corvi_desktop_lib::builder({}), corvi_desktop_lib::context(), corvi_desktop_lib::on_run_event);
  }
  // A new start of the application on the same folders.
  void restart() {
    app.reset();
    app = start();
  }
  Result<Json> call(const std::string& name, Json args = Json::object()) {
    return app->invoke("main", name, std::move(args));
  }
  fs::path workspace() const { return *app->handle().paths().app_data_dir() / "workspace"; }
  fs::path database() const { return workspace() / "conversations.sqlite"; }

  void save(const std::string& id) {
    const auto saved = call("save_conversation", Json{{"id", id},
                                                      {"account", kAccount},
                                                      {"revision", 0},
                                                      {"meta", Json{{"id", id}, {"title", id}}},
                                                      {"keep", 0},
                                                      {"events", Json::array({Json{{"type", "user"}}})}});
    ASSERT_TRUE(saved) << saved.error();
  }
  Result<Json> initialize() { return call("initialize_conversation_store", Json{{"account", kAccount}}); }
  std::vector<std::string> listed() {
    std::vector<std::string> ids;
    const auto list = call("list_conversations", Json{{"account", kAccount}});
    EXPECT_TRUE(list) << list.error();
    if (!list) return ids;
    const Json entries = json_policy::parse(list->dump()).value();
    for (const Json& entry : entries)
      ids.push_back(entry["meta"]["id"]);
    std::ranges::sort(ids);
    return ids;
  }
  // The conversation count of each backup generation, in index order.
  std::vector<std::int64_t> backup_counts() {
    std::vector<std::int64_t> counts;
    const auto backups = call("list_conversation_backups");
    EXPECT_TRUE(backups) << backups.error();
    if (!backups) return counts;
    for (const Json& entry : *backups) {
      EXPECT_TRUE(entry["modifiedAtEpochMs"].is_number_integer());
      counts.push_back(entry.value("conversationCount", std::int64_t{-1}));
    }
    return counts;
  }

  // Three backups holding 3, 2 and 1 conversations, then the database cut to nothing.
  void damage_after_three_backups() {
    for (const std::string id : {"c1", "c2", "c3"}) {
      save(id);
      ASSERT_TRUE(initialize());
    }
    ASSERT_EQ(backup_counts(), (std::vector<std::int64_t>{3, 2, 1}));
    std::ofstream(database(), std::ios::trunc).close();
    fs::remove(database().string() + "-wal");
    fs::remove(database().string() + "-shm");
  }
};

TEST_F(DamagedHistory, SetAsideDatabaseIsReportedAtEveryStartUntilRestored) {
  damage_after_three_backups();
  std::string kept;
  for (int start = 1; start <= 3; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    restart();
    const auto reported = initialize();
    ASSERT_FALSE(reported);
    EXPECT_TRUE(reported.error().starts_with("conversation_database_set_aside: ")) << reported.error();
    if (start == 1) kept = reported.error();
    // The same file named every time, and nothing rotated out.
    EXPECT_EQ(reported.error(), kept);
    EXPECT_EQ(call("backup_conversation_store")->dump(), "null");
    EXPECT_EQ(backup_counts(), (std::vector<std::int64_t>{3, 2, 1}));
  }
  const auto restored = call("restore_conversation_backup", Json{{"index", 0}});
  ASSERT_TRUE(restored) << restored.error();
  restart();
  const auto initialized = initialize();
  EXPECT_TRUE(initialized) << initialized.error();
  EXPECT_EQ(listed(), (std::vector<std::string>{"c1", "c2", "c3"}));
  save("c4");
  EXPECT_EQ(listed().size(), 4u);
  // The damaged file stays kept beside the database.
  std::size_t damaged = 0;
  for (const auto& entry : fs::directory_iterator(workspace()))
    if (entry.path().filename().string().starts_with("conversations.sqlite.damaged-")) ++damaged;
  EXPECT_EQ(damaged, 1u);
}

TEST_F(DamagedHistory, NewHistoryKeepsTheBackupsThatHoldConversations) {
  damage_after_three_backups();
  restart();
  ASSERT_FALSE(initialize());
  ASSERT_EQ(call("dismiss_conversation_set_aside")->dump(), "null");
  for (int start = 1; start <= 3; ++start) {
    restart();
    const auto initialized = initialize();
    EXPECT_TRUE(initialized) << initialized.error();
  }
  EXPECT_TRUE(listed().empty());
  // Empty copies never push out backups that hold conversations.
  EXPECT_EQ(backup_counts(), (std::vector<std::int64_t>{3, 2, 1}));
  save("n1");
  ASSERT_TRUE(initialize());
  EXPECT_EQ(backup_counts(), (std::vector<std::int64_t>{1, 3, 2}));
}

TEST_F(DamagedHistory, HalfSessionFileCostsThatSessionOnly) {
  const Json snapshot = {
      {"account", kAccount},
      {"activeSessionId", "old1"},
      {"sessions", Json::array({Json{{"id", "old1"},
                                     {"title", "One"},
                                     {"updatedAt", "2024-01-01"},
                                     {"events", Json::array({Json{{"type", "user"}}})}},
                                Json{{"id", "old2"},
                                     {"title", "Two"},
                                     {"updatedAt", "2024-01-02"},
                                     {"events", Json::array({Json{{"type", "user"}}})}}})}};
  ASSERT_TRUE(call("save_workspace_snapshot", Json{{"request", Json{{"snapshot", snapshot}}}}));
  const Json index = json_policy::parse(read_file(workspace() / "workspace-index.json")).value();
  const fs::path half = workspace() / "sessions" / index["sessions"][1]["file"].get<std::string>();
  const std::string whole = read_file(half);

  // A save finds the cut file under its digest name and writes it again.
  std::ofstream(half, std::ios::trunc) << whole.substr(0, whole.size() / 2);
  const auto resaved = call("save_workspace_snapshot", Json{{"request", Json{{"snapshot", snapshot}}}});
  ASSERT_TRUE(resaved) << resaved.error();
  EXPECT_EQ(resaved->at("bytesWritten"), whole.size());
  EXPECT_EQ(read_file(half), whole);
  EXPECT_TRUE(call("load_workspace_session", Json{{"id", "old2"}, {"account", kAccount}}));

  // Reconciliation keeps the cut file aside, reports it once and brings the rest in.
  std::ofstream(half, std::ios::trunc) << whole.substr(0, whole.size() / 2);
  const auto reported = initialize();
  ASSERT_FALSE(reported);
  EXPECT_TRUE(reported.error().starts_with("workspace_session_set_aside: ")) << reported.error();
  EXPECT_EQ(listed(), (std::vector<std::string>{"old1"}));
  std::size_t kept = 0;
  for (const auto& entry : fs::directory_iterator(half.parent_path()))
    if (entry.path().filename().string().starts_with(half.filename().string() + ".damaged-")) {
      EXPECT_EQ(read_file(entry.path()), whole.substr(0, whole.size() / 2));
      ++kept;
    }
  EXPECT_EQ(kept, 1u);
  for (int start = 1; start <= 2; ++start) {
    restart();
    const auto initialized = initialize();
    EXPECT_TRUE(initialized) << initialized.error();
  }
  save("new-turn");
  EXPECT_EQ(listed().size(), 2u);
  ASSERT_TRUE(initialize());
  EXPECT_EQ(backup_counts().front(), 2);
}

}  // namespace

// Saves kept in the write-ahead log by a reader that holds it open, then the
// files as a crash leaves them, the log damaged in a middle frame.
TEST_F(DamagedHistory, DamagedLogIsCopiedAsideAndReportedAtStart) {
  save("c00");
  ASSERT_TRUE(initialize());
  const fs::path store = database();
  const fs::path log = store.string() + "-wal";
  std::string stored;
  std::string damaged;
  {
    SQLite::Database reader(database(), SQLite::OPEN_READONLY);
    reader.exec("BEGIN");
    reader.execAndGet("SELECT COUNT(*) FROM conversations");
    for (int i = 1; i <= 20; ++i)
      save(fmt::format("c{:02}", i));
    stored = read_file(database());
    damaged = read_file(log);
    app.reset();
  }
  ASSERT_GT(damaged.size(), 32u);
  test_support::damage_middle_frame(damaged);
  ASSERT_TRUE(storage_files::write_private_file(store, stored));
  ASSERT_TRUE(storage_files::write_private_file(log, damaged));
  fs::remove(store.string() + "-shm");

  app = start();
  const auto reported = initialize();
  ASSERT_FALSE(reported) << "the damaged log was not reported";
  EXPECT_TRUE(reported.error().starts_with("conversation_log_set_aside: ")) << reported.error();
  std::vector<fs::path> copies;
  for (const auto& entry : fs::directory_iterator(workspace()))
    if (entry.path().filename().string().starts_with("conversations.sqlite-wal.damaged-"))
      copies.push_back(entry.path());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_NE(reported.error().find(copies[0].filename().string()), std::string::npos) << reported.error();
  EXPECT_EQ(read_file(copies[0]), damaged);
  struct stat status {};
  ASSERT_EQ(::stat(copies[0].c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  // The history opens with what SQLite could replay, and goes on saving.
  const std::size_t kept = listed().size();
  EXPECT_GE(kept, 1u);
  EXPECT_LT(kept, 21u);
  save("after");
  EXPECT_EQ(listed().size(), kept + 1);
  // Reported once.
  restart();
  const auto again = initialize();
  EXPECT_TRUE(again) << again.error();
}
