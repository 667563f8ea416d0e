/*
 * Checks how one Dock document is kept in step between an account's copy and the copy in the
 * bridge folder, which the panel writes. A pass finds who owns the bridge, compares the updatedAt
 * instants and copies the newer document over the other, skipping the work when file signatures
 * are unchanged. The mirror object carries the remembered account and signatures from pass to
 * pass, so the order of passes within a test matters. Parsing, the guarded replace and the poll
 * loop are also tested on their own.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "files/corvi_files.h"
#include "files/dock_mirror.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using test_support::read_file;

namespace {

// Builds a valid document with one button. The button's own times are fixed, so updated_at alone
// decides which copy is newer. The last literal uses the delimiter js because the text contains )"
// after wiggle(2,3, which would end a plain raw string.
std::string dock(const std::string& updated_at, const std::string& name = "Wiggle") {
  return R"({"version":1,"updatedAt":")" + updated_at + R"(","buttons":[{"id":"b1","name":")" + name +
         R"(","createdAt":"2026-01-01T00:00:00Z","updatedAt":"2026-01-01T00:00:00Z",)"
         R"js("icon":{"type":"text","text":"W"},"action":{"type":"expression","code":"wiggle(2,3)"}}]})js";
}

// Makes the parent folders first, since a test may plant a copy for an account that has had no
// pass yet.
void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  test_support::write_file(path, bytes);
}

class DockMirrorTest : public ::testing::Test {
 protected:
  fs::path account(const std::string& id) const { return root_ / "accounts" / id / "dock.json"; }
  fs::path owner() const { return dock_mirror::owner_record_path(root_, bridge_); }
  // Runs one pass and turns its answer into a word. "changed" means an account copy took over the
  // bridge's edit; a pass that just pushes the account copy to the bridge answers "same".
  std::string pass(const std::string& id, bool remember = true) {
    const auto changed = mirror_.reconcile(root_, id, remember);
    return changed ? (*changed ? "changed" : "same") : changed.error();
  }

  const test_support::TempDir dir_{"corvi-dock"};
  const fs::path root_ = dir_ / ".corvi-files";
  const fs::path bridge_ = dir_ / "bridge";
  const fs::path bridge_copy_ = bridge_ / "dock.json";
  // Declared after bridge_, because members are initialized in declaration order and the mirror is
  // built from that path.
  DockMirror mirror_{bridge_};
};

TEST(DockDocument, ParsesOnlyValidDocuments) {
  // Works on a copy and replaces the first match. The searched text has to occur in the document,
  // since replace throws when find returns npos.
  const auto replaced = [](std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::string good = dock("2026-02-03T04:05:06.5+08:00");
  // The version must be the integer 1, so 1.0 fails, and February 30 has the right form but is no
  // date. Names are limited by characters, not bytes: "Thirteen char" has 13 and fails, while
  // twelve Chinese characters pass although they take 36 bytes in UTF-8.
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "ok"},
      {good, "ok"},
      {"{", "Invalid Dock JSON"},
      {"[]", "Invalid Dock version"},
      {replaced(good, R"("version":1)", R"("version":1.0)"), "Invalid Dock version"},
      {replaced(good, "2026-02-03T04:05:06.5+08:00", "2026-02-03 04:05"), "Invalid Dock timestamp"},
      {replaced(good, "2026-02-03T04:05:06.5+08:00", "2026-02-30T04:05:06Z"), "Invalid Dock timestamp"},
      {replaced(good, R"("buttons":[)", R"("buttons":{"x":[)") + "}", "Invalid Dock buttons"},
      {replaced(good, R"("id":"b1")", R"("id":" ")"), "Invalid Dock id"},
      {replaced(good, "}]}", R"(},{"id":"b1"}]})"), "Invalid Dock button"},
      {dock("2026-01-01T00:00:00Z", "Thirteen char"), "Invalid Dock button"},
      {dock("2026-01-01T00:00:00Z", "十二个字十二个字十二个字"), "ok"},
      {replaced(good, R"("text":"W")", R"("text":"WWW")"), "Invalid Dock icon"},
      {replaced(good, R"("type":"expression")", R"("type":"python")"), "Invalid Dock action"},
      {replaced(good, R"("createdAt":"2026-01-01T00:00:00Z")", R"("createdAt":5)"), "Invalid Dock timestamp"},
  };
  for (const auto& [text, expected] : cases) {
    const auto parsed = dock_mirror::parse(text);
    EXPECT_EQ(parsed ? "ok" : parsed.error(), expected) << text;
  }
  // Both the time and the buttons are wrong here; the time is the one reported, so it is checked
  // first.
  EXPECT_EQ(dock_mirror::parse(R"({"version":1,"updatedAt":"x","buttons":5})").error(),
            "Invalid Dock timestamp");
  // 08:00 at +08:00 is 00:00 UTC, so both spellings give one instant, and a lower-case z is
  // accepted.
  EXPECT_EQ(*dock_mirror::timestamp("2026-01-01T08:00:00+08:00"),
            *dock_mirror::timestamp("2026-01-01T00:00:00z"));
}

TEST_F(DockMirrorTest, AFirstPassTakesTheBridgeOverFromTheLocalAccount) {
  EXPECT_EQ(pass("acc", false), "same");
  EXPECT_FALSE(fs::exists(root_ / "accounts")) << "without remember nothing is touched";
  EXPECT_EQ(mirror_.remembered_account(), "");

  // With no owner record yet, the bridge counts as belonging to __local__. That account therefore
  // gets its copy before acc becomes the owner.
  EXPECT_EQ(pass("acc"), "same");
  EXPECT_EQ(read_file(account("__local__")), "{}");
  EXPECT_EQ(read_file(account("acc")), "{}");
  EXPECT_EQ(read_file(bridge_copy_), "{}");
  EXPECT_EQ(read_file(owner()), R"({"accountId":"acc"})");
  EXPECT_EQ(mirror_.remembered_account(), "acc");

  EXPECT_EQ(pass("../x"), "accountId contains an unsafe path segment.");
  EXPECT_EQ(mirror_.remembered_account(), "acc") << "an unsafe id is never remembered";
}

TEST_F(DockMirrorTest, TheNewerCopyWinsAndEqualInstantsKeepTheAccountCopy) {
  ASSERT_EQ(pass("acc"), "same");
  // 10:00 at +02:00 is 08:00 UTC. The account still holds "{}", which has no time, so the bridge's
  // document wins.
  put(bridge_copy_, dock("2026-03-01T10:00:00+02:00"));
  EXPECT_EQ(pass("acc"), "changed");
  EXPECT_EQ(read_file(account("acc")), dock("2026-03-01T10:00:00+02:00"));
  EXPECT_EQ(pass("acc"), "same");

  // The same instant written with another offset: the account copy is pushed.
  put(account("acc"), dock("2026-03-01T08:00:00Z", "Mine"));
  EXPECT_EQ(pass("acc"), "same");
  EXPECT_EQ(read_file(bridge_copy_), dock("2026-03-01T08:00:00Z", "Mine"));

  // The name has 15 characters, over the limit of 12, so the bridge copy is invalid and is not
  // overwritten by the account's.
  put(bridge_copy_, dock("2026-03-01T08:00:00Z", "Too long a name"));
  EXPECT_EQ(pass("acc"), "Invalid Dock button");
  EXPECT_EQ(pass("acc"), "Invalid Dock button") << "every pass fails until the file is fixed";
  EXPECT_EQ(pass("other", false), "same") << "an account that does not own the bridge touches nothing";
}

TEST_F(DockMirrorTest, ATakeoverSavesTheBridgeEditsToThePreviousOwner) {
  ASSERT_EQ(pass("alice"), "same");
  put(bridge_copy_, dock("2026-04-01T00:00:00Z", "Alice edit"));
  put(account("bob"), dock("2026-02-01T00:00:00Z", "Bob's"));

  // Alice's April edit must be saved and the bridge cleared before bob's copy is compared.
  // Otherwise April would beat bob's February document and alice's buttons would end up in his
  // account.
  EXPECT_EQ(pass("bob"), "changed");
  EXPECT_EQ(read_file(account("alice")), dock("2026-04-01T00:00:00Z", "Alice edit"));
  EXPECT_EQ(read_file(owner()), R"({"accountId":"bob"})");
  EXPECT_EQ(read_file(bridge_copy_), dock("2026-02-01T00:00:00Z", "Bob's"))
      << "bob's copy pushed after clearing";

  // The id in the owner record becomes a folder name, so it gets the same check as an id passed by
  // a caller.
  put(owner(), R"({"accountId":"../evil"})");
  EXPECT_EQ(pass("carol"), "accountId contains an unsafe path segment.");
  put(owner(), R"({"owner":"x"})");
  EXPECT_EQ(pass("carol"), "Invalid Dock mirror owner");
}

TEST_F(DockMirrorTest, AnUnchangedPairCostsOnlyTheSignatureCheck) {
  ASSERT_EQ(pass("acc"), "same");
  put(account("acc"), dock("2026-05-01T00:00:00Z"));
  ASSERT_EQ(pass("acc"), "same");  // pushes to the bridge
  ASSERT_EQ(read_file(bridge_copy_), dock("2026-05-01T00:00:00Z"));
  ASSERT_EQ(pass("acc"), "same");  // one more full pass finds the pair in step

  // Other bytes under the same size, time and inode are not read again.
  const auto time = fs::last_write_time(account("acc"));
  {
    // Opening for both reading and writing overwrites the first byte in place, so size and inode
    // stay the same. The block closes the file before its time is put back, as a later flush would
    // change the time again.
    std::fstream file(account("acc"), std::ios::in | std::ios::out | std::ios::binary);
    file << "X";
  }
  fs::last_write_time(account("acc"), time);
  EXPECT_EQ(pass("acc"), "same");
  fs::last_write_time(account("acc"), time + std::chrono::seconds(1));
  EXPECT_EQ(pass("acc"), "Invalid Dock JSON") << "a changed signature reads the copy";
}

// The poll's idle tick checks the three files by their signatures alone; a
// change, or a link put in a folder's place, still takes the full pass.
TEST_F(DockMirrorTest, AnIdleTickSeesEditsAndNeverReadsThroughALink) {
  // No account is passed: the tick works on the one remembered from the last pass.
  const auto tick = [&]() -> std::string {
    const auto changed = mirror_.reconcile_remembered(root_);
    return changed ? (*changed ? "changed" : "same") : changed.error();
  };
  put(account("acc"), dock("2026-05-01T00:00:00Z"));
  // Repeated passes let the copies settle and their signatures be recorded, so the first tick
  // starts from an idle state.
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(pass("acc"), "same");
  EXPECT_EQ(tick(), "same");

  // Renaming a finished file over the old one swaps the whole document in one step, and the new
  // file brings a new signature.
  put(bridge_ / "dock.json.tmp", dock("2026-05-02T00:00:00Z"));
  fs::rename(bridge_ / "dock.json.tmp", bridge_copy_);
  EXPECT_EQ(tick(), "changed");
  EXPECT_EQ(read_file(account("acc")), dock("2026-05-02T00:00:00Z"));
  EXPECT_EQ(tick(), "same");

  // The account's folder moved and a link to another folder in its place.
  fs::rename(account("acc").parent_path(), root_ / "accounts" / "moved");
  put(dir_ / "elsewhere" / "dock.json", dock("2026-05-03T00:00:00Z"));
  fs::create_directory_symlink(dir_ / "elsewhere", account("acc").parent_path());
  EXPECT_TRUE(tick().starts_with("Refusing linked path"));
  // The document behind the link is dated May 3 and would have won over May 2 if the pass had read
  // it. Neither side may change.
  EXPECT_EQ(read_file(bridge_copy_), dock("2026-05-02T00:00:00Z"));
  EXPECT_EQ(read_file(dir_ / "elsewhere" / "dock.json"), dock("2026-05-03T00:00:00Z"));
}

TEST_F(DockMirrorTest, AReplaceRefusesWhenThePanelWroteMeanwhile) {
  put(bridge_copy_, "{}");
  // replace writes when the file still holds the bytes given as the second argument. This call
  // turns "{}" into "mine", so the next one carries an outdated expectation. A nullopt expects no
  // file at all and fails as well.
  EXPECT_EQ(dock_mirror::replace(bridge_copy_, std::string("{}"), "mine").has_value(), true);
  EXPECT_EQ(dock_mirror::replace(bridge_copy_, std::string("{}"), "late").error(), "Dock changed; retry");
  EXPECT_EQ(dock_mirror::replace(bridge_copy_, std::nullopt, "late").error(), "Dock changed; retry");
  EXPECT_EQ(read_file(bridge_copy_), "mine");
}

TEST_F(DockMirrorTest, APanelWritingWhileTheMirrorRunsLosesNothing) {
  ASSERT_EQ(pass("acc"), "same");
  std::atomic<bool> done = false;
  std::thread panel([&] {
    // Minutes 10 to 59 have two digits without padding, and each edit is newer than the one
    // before, so the last one must win.
    for (int minute = 10; minute < 60; ++minute) {
      put(bridge_ / "dock.json.tmp", dock(fmt::format("2026-06-01T00:{}:00Z", minute)));
      fs::rename(bridge_ / "dock.json.tmp", bridge_copy_);
    }
    done = true;
  });
  while (!done) {
    const std::string result = pass("acc");
    // "Dock changed; retry" is a normal answer here: the panel replaced the file between the
    // pass's read and its write, and the next pass picks the edit up.
    EXPECT_TRUE(result == "same" || result == "changed" || result == "Dock changed; retry") << result;
  }
  panel.join();
  // The panel has finished, so nothing can get in the way any more, and the last edit has a few
  // passes to arrive.
  for (int i = 0; i < 3; ++i)
    ASSERT_NE(pass("acc"), "Dock changed; retry");
  EXPECT_EQ(read_file(account("acc")), dock("2026-06-01T00:59:00Z")) << "the panel's last edit arrived";
  EXPECT_EQ(read_file(bridge_copy_), dock("2026-06-01T00:59:00Z"));
}

TEST(DockPoll, RunsUntilStoppedAndStopsAtOnce) {
  // Declared before poll, so the counter outlives the loop that refers to it.
  std::atomic<int> passes = 0;
  DockPoll poll;
  poll.start(std::chrono::milliseconds(1), [&] { ++passes; });
  while (passes < 3)
    std::this_thread::yield();
  // A second start while the loop runs is ignored; its callback would fail the test if it ran.
  poll.start(std::chrono::milliseconds(1), [] { FAIL() << "one loop at a time"; });
  const auto before = std::chrono::steady_clock::now();
  DockPoll slow;
  // With an hour between passes, stop has to wake the waiting loop instead of sitting out the
  // interval. The limit of five seconds leaves room for a slow machine.
  slow.start(std::chrono::hours(1), [] {});
  slow.stop();
  poll.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  // Read after stop has returned. If a pass could still be running then, the counter might move
  // during the sleep below.
  const int stopped_at = passes;
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(passes, stopped_at);
}

}  // namespace
