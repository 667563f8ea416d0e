// A damaged history in corvi-desktop's real window: after the conversation
// database is cut to nothing, every start shows the notice that offers the
// backups, and a restore chosen there brings the conversation back into the
// sidebar, saving again; a session file of the older workspace format cut in
// half costs that conversation only, and the window goes on saving; a
// write-ahead log damaged in the middle is told of and the window goes on.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <SQLiteCpp/Database.h>

#include "fakes/fake_corvi_server/fake_corvi_server.h"
#include "support/gui_app.h"
#include "support/write_ahead_log.h"

namespace {

namespace fs = std::filesystem;
using test_support::poll_for;
using test_support::shown;

// One address serves the fake server's demo account, the sign-in and the account of the old-format
// snapshot, so the files a test plants belong to the user the window signs in.
constexpr const char* kEmail = "history.user@corvi.local";
constexpr const char* kEnter = "\xEE\x80\x87";  // WebDriver's Enter key, U+E007

// SetUp signs in once, and every later start uses the same private folders, so account and history
// carry over from one start to the next. The tests drop session_ before they touch the stored
// files, then call restart() to see what the program makes of them.
class HistoryRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.running());
    start();
    ASSERT_EQ(read(R"js(
      localStorage.setItem('corvi.desktop.settings.v1', JSON.stringify({ backendBaseUrl: arguments[0] }));
      return true;
    )js",
                   Json::array({server_.base_url()})),
              Json(true));
    // The running page began without the stored server address; loading it again lets it start
    // with the address in place, before sign-in.
    test_support::reload_page(*session_);
    ASSERT_FALSE(shown(*session_, "[data-testid=sign-in-screen]").empty());
    test_support::use_server(*session_, server_.base_url());
    test_support::first_run_seen(*session_);
    test_support::sign_in(*session_, kEmail, server_.demo_code());
  }

  void start() {
    auto env = folders_.env();
    env.emplace_back("CORVI_NODE_PATH", CORVI_NODE);
    auto started = test_support::WebDriverSession::start(test_support::kGuiProgram, {}, env);
    ASSERT_TRUE(started) << started.error();
    session_ = std::move(*started);
  }
  // The old session is dropped before the new one starts. Left to the assignment in start(), it
  // would go only once the new program was up, with both on the same folders. No sign-in follows,
  // so the wait for the signed-in sidebar also requires the account to have been kept.
  void restart() {
    session_.reset();
    start();
    ASSERT_FALSE(shown(*session_, "[data-testid=signed-in] [data-testid=sidebar]").empty());
  }

  // Types a request into the composer and waits for the conversation to hold `answers` ended answers.
  void ask(const std::string& text, int answers) {
    // Looked up on each call, because an element found before a restart belongs to the session
    // that is gone.
    const std::string editor = shown(*session_, "[data-testid=signed-in] [data-testid=composer-editor]");
    ASSERT_TRUE(session_->type(editor, text + kEnter));
    answered(answers);
  }
  // `answers` is the conversation's total, not the number of new ones: a second request waits for
  // 2. Called right after a restart, it checks that the saved answers came back.
  void answered(int answers) {
    EXPECT_EQ(poll_for(Json(true), [&] { return Json(test_support::answers_ended(*session_, answers)); }),
              Json(true));
  }

  // A script that fails gives the string "unreadable", which equals none of the values the tests
  // wait for, so a poll on it doesn't pass by mistake.
  Json read(const std::string& script, Json args = Json::array()) {
    return session_->execute(script, std::move(args)).value_or(Json("unreadable"));
  }
  Json rows() {
    return read(
        "return [...document.querySelectorAll('[data-testid=sidebar-session]')].map((o) => o.textContent)");
  }
  // Gives the first match under the share folder, or an empty path when there is none.
  fs::path database() const {
    for (const auto& entry : fs::recursive_directory_iterator(folders_.home / "share"))
      if (entry.path().filename() == "conversations.sqlite") return entry.path();
    return {};
  }

  // Members are destroyed in reverse order, so the session goes first, while its folders and
  // server still exist.
  fake_corvi_server::FakeCorviServer server_{{.demo_email = kEmail}};
  test_support::PrivateFolders folders_;
  std::unique_ptr<test_support::WebDriverSession> session_;
};

TEST_F(HistoryRecovery, ADamagedHistoryIsRestoredFromTheWindowAfterThreeStarts) {
  ask("Rename the title layer", 1);
  const Json listed = rows();
  ASSERT_FALSE(listed.empty());
  // The next start's backup holds the conversation.
  restart();
  EXPECT_EQ(poll_for(listed, [&] { return rows(); }), listed);
  session_.reset();

  const fs::path file = database();
  ASSERT_FALSE(file.empty());
  // The file stays in place with zero bytes. Its log and shared-memory files go too, so that
  // SQLite has no leftover pages to read back.
  std::ofstream(file, std::ios::trunc).close();
  fs::remove(file.string() + "-wal");
  fs::remove(file.string() + "-shm");

  const std::string notice = "[data-testid=workspace-readonly-warning]";
  // Nothing is restored between these starts, so a notice shown only the first time would fail at
  // start 2.
  for (int start = 1; start <= 3; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    restart();
    const std::string shown_notice = shown(*session_, notice);
    ASSERT_FALSE(shown_notice.empty());
    const Json text = test_support::element_text(*session_, notice);
    EXPECT_NE(text.dump().find("Restore a backup"), std::string::npos) << text.dump();
    EXPECT_EQ(text.dump().find("reopen"), std::string::npos) << text.dump();
  }

  test_support::click_shown(*session_, notice + " button:first-of-type");
  const std::string first = "[data-testid=history-restore-dialog] [data-testid=history-backup]";
  ASSERT_FALSE(shown(*session_, first).empty());
  // The history held one conversation when the backup was made, so an entry counting 0 or 10
  // doesn't match this prefix.
  const Json entry = test_support::element_text(*session_, first);
  EXPECT_TRUE(entry.is_string() && entry.get<std::string>().starts_with("1 conversation")) << entry.dump();
  test_support::click_shown(*session_, first + " button");

  EXPECT_EQ(poll_for(listed, [&] { return rows(); }), listed);
  EXPECT_EQ(
      poll_for(Json(true),
               [&] { return read("return !document.querySelector(arguments[0])", Json::array({notice})); }),
      Json(true));
  // Saving works again: a new turn in the restored conversation is there at the next start.
  answered(1);
  ask("Add a glow", 2);
  restart();
  answered(2);
}

TEST_F(HistoryRecovery, AHalfSessionFileCostsThatConversationOnly) {
  const auto message = [](const std::string& text) {
    return Json{{"type", "conversation.message"},
                {"role", "user"},
                {"text", text},
                {"createdAt", "2026-01-01T00:00:00.000Z"}};
  };
  // Each conversation holds a user message and no answer, so the single answer awaited later can
  // only come from the new turn.
  const auto session = [&](const std::string& id, const std::string& title) {
    return Json{{"id", id},
                {"title", title},
                {"modelId", "corvi-lite"},
                {"createdAt", "2026-01-01T00:00:00.000Z"},
                {"updatedAt", "2026-01-02T00:00:00.000Z"},
                {"events", Json::array({message("Made by an older build")})}};
  };
  // Files an older build wrote for this account.
  const Json snapshot = {
      {"account", Json{{"corviUserId", "user_demo"}, {"email", kEmail}}},
      {"activeSessionId", "old1"},
      {"sessions", Json::array({session("old1", "Kept conversation"), session("old2", "Cut conversation")})}};
  const auto saved =
      session_->invoke("save_workspace_snapshot", Json{{"request", Json{{"snapshot", snapshot}}}});
  ASSERT_TRUE(saved && saved->contains("ok")) << (saved ? saved->dump() : saved.error());
  session_.reset();
  const fs::path workspace = database().parent_path();
  std::ifstream index_file(workspace / "workspace-index.json");
  const Json index = Json::parse(index_file);
  // Entry 1 is taken to be "Cut conversation", the second in the snapshot; this relies on the
  // index keeping the snapshot's order.
  const fs::path half = workspace / "sessions" / index["sessions"][1]["file"].get<std::string>();
  const std::string whole = test_support::read_file(half);
  // The text was read in full before this stream empties the file. Of 501 bytes, 250 stay, which
  // leaves the JSON without its closing brackets.
  std::ofstream(half, std::ios::trunc) << whole.substr(0, whole.size() / 2);

  restart();
  EXPECT_FALSE(shown(*session_, "[data-testid=workspace-set-aside-report]").empty());
  // Compares only the start of a row, since its text may go on after the title.
  const auto listed = [&] {
    const Json names = rows();
    return Json(names.is_array() && std::ranges::any_of(names, [](const Json& row) {
                  return row.is_string() && row.get<std::string>().starts_with("Kept conversation");
                }));
  };
  EXPECT_EQ(poll_for(Json(true), listed), Json(true)) << rows().dump();
  EXPECT_EQ(read("return !document.querySelector('[data-testid=workspace-readonly-warning]')"), Json(true));

  ask("Rename the title layer", 1);
  const Json before = rows();
  restart();
  EXPECT_EQ(poll_for(before, [&] { return rows(); }), before);
  answered(1);
}

TEST_F(HistoryRecovery, ADamagedWriteAheadLogIsToldOfAndSavingGoesOn) {
  ask("Rename the title layer", 1);
  const Json listed = rows();
  ASSERT_FALSE(listed.empty());
  session_.reset();

  // Writes kept in the log, then the files as a crash leaves them with a
  // middle frame of the log damaged.
  const fs::path file = database();
  ASSERT_FALSE(file.empty());
  const fs::path log = file.string() + "-wal";
  std::string stored;
  std::string damaged;
  {
    // Both files are read while this connection is open: closing the last connection normally
    // moves the log into the database and deletes it.
    SQLite::Database writer(file, SQLite::OPEN_READWRITE);
    // Without automatic checkpoints the inserts below stay in the log.
    writer.exec("PRAGMA wal_autocheckpoint=0");
    // Twenty separate commits of 3000 characters each, about 60,000 in all, give the log many
    // frames and so a middle one. They belong to the account 'nobody', not to the signed-in user.
    for (int i = 0; i < 20; ++i)
      writer.exec("INSERT INTO legacy_baseline(account,id,body) VALUES('nobody','b" + std::to_string(i) +
                  "',printf('%.3000c','x'))");
    stored = test_support::read_file(file);
    damaged = test_support::read_file(log);
  }
  // SQLite's log opens with a 32-byte header, so only a longer file can hold a frame to damage.
  ASSERT_GT(damaged.size(), 32u);
  test_support::damage_middle_frame(damaged);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << stored;
  std::ofstream(log, std::ios::binary | std::ios::trunc) << damaged;
  // With no shared-memory file, SQLite has to rebuild its index from the damaged log at the next
  // open.
  fs::remove(file.string() + "-shm");

  restart();
  const std::string notice = "[data-testid=workspace-set-aside-report]";
  ASSERT_FALSE(shown(*session_, notice).empty());
  const Json text = test_support::element_text(*session_, notice);
  EXPECT_NE(text.dump().find("Some recent saves could not be read back"), std::string::npos) << text.dump();
  EXPECT_EQ(poll_for(listed, [&] { return rows(); }), listed);
  EXPECT_EQ(read("return !document.querySelector('[data-testid=workspace-readonly-warning]')"), Json(true));

  ask("Add a glow", 2);
  // Told once: the next start shows the history without the notice.
  restart();
  answered(2);
  EXPECT_EQ(read("return !document.querySelector(arguments[0])", Json::array({notice})), Json(true));
}

}  // namespace
