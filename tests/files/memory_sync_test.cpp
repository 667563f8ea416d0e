/*
 * Checks the two halves of memory sync on an account folder: a snapshot of the synced objects, and
 * a commit that stores a new sync state, optionally together with one object. A commit names the
 * state and content it was based on and is refused when either has moved since, so its caller must
 * take a new snapshot and try again. Each accepted commit therefore becomes the expected state of
 * the next one in a test. The last test goes through memory_sync_commit, which also reconciles the
 * Dock with the bridge.
 */
#include <gtest/gtest.h>

#include "common/crypto.h"
#include "files/corvi_files.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

namespace {

Json state(Json items = Json::object()) {
  return Json{{"format", 2}, {"items", std::move(items)}};
}
// A well-formed item whose name alone varies, so a refusal in the tables can be put down to the
// name.
Json item(const char* name) {
  return Json{{"name", name}, {"version", 3}, {"base", nullptr}};
}

class MemorySyncTest : public ::testing::Test {
 protected:
  // Creates the account's folder as well, as the parent of memory, so tests can write its files
  // directly.
  void SetUp() override { fs::create_directories(memory_); }
  // Calls sync_commit directly, without the Dock reconciliation that memory_sync_commit adds.
  std::string commit(Json request) {
    const Status done = files_.sync_commit("acc", request);
    return done ? "ok" : done.error();
  }

  const test_support::TempDir dir_{"corvi-sync"};
  const fs::path root_ = dir_ / ".corvi-files";
  const fs::path account_ = root_ / "accounts" / "acc";
  const fs::path memory_ = account_ / "memory";
  // Built from the paths above, so it must be declared after them.
  corvi_files::CorviFiles files_{root_, dir_ / "data", dir_ / "bridge", "unsaved-1-1"};
};

TEST_F(MemorySyncTest, TheSnapshotHoldsEveryObjectButConflictCopies) {
  // An account without files gives three empty objects rather than an error. The dump is compared
  // as text, so the order of the keys is checked too.
  EXPECT_EQ(files_.sync_snapshot("acc")->dump(), R"({"files":{},"state":{},"deletions":{}})");

  write_file(account_ / "profile.json", "{\n  \"text\": \"hi\"\n}");
  write_file(account_ / "dock.json", "{}");
  write_file(memory_ / "MEMORY.md", "a\n");
  fs::create_directories(memory_ / "conflicts");
  write_file(memory_ / "conflicts" / "c.md", "c");
  write_file(account_ / "memory-deletions.json", R"({"gone.md":12})");
  const Json snapshot = *files_.sync_snapshot("acc");
  // The profile comes back as compact JSON although the file has line breaks and indents, while
  // Markdown is passed on unchanged. The file under conflicts does not appear.
  EXPECT_EQ(snapshot["files"],
            (Json{{"profile", R"({"text":"hi"})"}, {"dock", "{}"}, {"memory/MEMORY.md", "a\n"}}));
  EXPECT_EQ(snapshot["deletions"], (Json{{"gone.md", 12}}));

  write_file(account_ / "sync-state.json", "not json");
  // Unreadable state fails the whole snapshot. Reading it as empty would let a commit start again
  // from nothing.
  EXPECT_EQ(files_.sync_snapshot("acc").error(), "Invalid memory sync metadata");
}

TEST_F(MemorySyncTest, TheNewStateAndItsItemsMustHaveTheirShape) {
  // The shape is exact: an extra key is refused, base may be null but not left out, and numbers
  // must be integers, so a format of 2.0 or a version of 1.5 fails. Names are checked after that,
  // and a memory path may neither climb with ".." nor lead into conflicts.
  const std::pair<Json, std::string> cases[] = {
      {state(), "ok"},
      {Json{{"format", 2}, {"items", Json::object()}, {"x", 1}}, "Invalid sync state"},
      {Json{{"format", 2.0}, {"items", Json::object()}}, "Invalid sync state"},
      {Json{{"format", "2"}, {"items", Json::object()}}, "Invalid sync state"},
      {Json{{"format", 2}, {"items", Json::array()}}, "Invalid sync state"},
      {state({{"a", item("memory/MEMORY.md")}}), "ok"},
      {state({{"a", Json{{"name", "dock"}, {"version", 1}, {"base", "x"}, {"more", 1}}}}),
       "Invalid sync item"},
      {state({{"a", Json{{"name", "dock"}, {"version", 1}}}}), "Invalid sync item"},
      {state({{"a", Json{{"name", "dock"}, {"version", -1}, {"base", nullptr}}}}), "Invalid sync item"},
      {state({{"a", Json{{"name", "dock"}, {"version", 1.5}, {"base", nullptr}}}}), "Invalid sync item"},
      {state({{"a", item("notes")}}), "Invalid sync name"},
      {state({{"a", item("memory/conflicts/x.md")}}), "Conflict copies do not sync"},
      {state({{"a", item("memory/../x.md")}}), "Expected a relative Markdown memory path"},
  };
  // Holds the state last accepted, which the next commit must quote. Refused rows leave it alone,
  // so the valid row after a run of refusals would fail if one of them had been stored.
  Json stored = Json::object();
  for (const auto& [next, expected] : cases) {
    EXPECT_EQ(commit({{"state", next}, {"expectedState", stored}}), expected) << next.dump();
    if (expected == "ok") stored = next;
  }
}

TEST_F(MemorySyncTest, ACommitChangesNothingThatMovedSinceItsSnapshot) {
  // The first commit is based on the empty object a missing state reads as.
  EXPECT_EQ(commit({{"state", state()}}), "Memory sync state changed; retry");
  // A null is no substitute for the empty object either.
  EXPECT_EQ(commit({{"state", state()}, {"expectedState", nullptr}}), "Memory sync state changed; retry");
  ASSERT_EQ(commit({{"state", state()}, {"expectedState", Json::object()}}), "ok");

  const Json next = state({{"m", item("memory/a.md")}});
  // The state and the object travel in one commit. A null expectedContent says the object must not
  // exist yet, which holds for a.md at this point.
  ASSERT_EQ(commit({{"state", next},
                    {"expectedState", state()},
                    {"name", "memory/a.md"},
                    {"expectedContent", nullptr},
                    {"content", "from server"}}),
            "ok");
  EXPECT_EQ(read_file(memory_ / "a.md"), "from server");
  // The state is stored in canonical form, whatever layout the request had.
  EXPECT_EQ(read_file(account_ / "sync-state.json"), json_policy::canonical(next));

  // The user edited the file meanwhile: neither it nor the state changes.
  write_file(memory_ / "a.md", "edited");
  EXPECT_EQ(commit({{"state", state()},
                    {"expectedState", next},
                    {"name", "memory/a.md"},
                    {"expectedContent", "from server"},
                    {"content", "again"}}),
            "Memory changed during sync; retry");
  EXPECT_EQ(read_file(memory_ / "a.md"), "edited");
  EXPECT_EQ(read_file(account_ / "sync-state.json"), json_policy::canonical(next));
  // Here the caller believes the file is absent while it exists, which counts as a change like any
  // other.
  EXPECT_EQ(commit({{"state", state()},
                    {"expectedState", next},
                    {"name", "memory/a.md"},
                    {"expectedContent", nullptr},
                    {"content", "x"}}),
            "Memory changed during sync; retry");

  // A delete takes the conflict copies with it; an absent object deletes fine.
  const fs::path conflicts = memory_ / "conflicts" / crypto::sha256_hex("memory/a.md");
  fs::create_directories(conflicts);
  write_file(conflicts / "copy.md", "c");
  // A null content asks for deletion, and expectedContent must still match the user's edited text.
  ASSERT_EQ(commit({{"state", state()},
                    {"expectedState", next},
                    {"name", "memory/a.md"},
                    {"expectedContent", "edited"},
                    {"content", nullptr}}),
            "ok");
  EXPECT_FALSE(fs::exists(memory_ / "a.md"));
  EXPECT_FALSE(fs::exists(conflicts));
  // The file is already gone, and leaving out both content fields works like passing null for
  // them.
  EXPECT_EQ(commit({{"state", state()}, {"expectedState", state()}, {"name", "memory/a.md"}}), "ok");
}

TEST_F(MemorySyncTest, SyncedProfilesAndDocksAreCheckedButWrittenAsReceived) {
  // The expected state stays the empty object because the commits before the successful one are
  // refused and store nothing.
  const Json base{{"state", state()},
                  {"expectedState", Json::object()},
                  {"name", "profile"},
                  {"expectedContent", nullptr}};
  const auto with_content = [&](const Json& content) {
    Json request = base;
    request["content"] = content;
    return request;
  };
  // The limit covers the whole document, not just the text: 65530 letters alone would fit into
  // 65536 bytes, but the 11 characters of JSON around them bring it to 65541.
  EXPECT_EQ(commit(with_content("{\"text\":\"" + std::string(65530, 'a') + "\"}")),
            "User profile exceeds 64 KiB");
  EXPECT_EQ(commit(with_content("nope")), "Invalid synced profile");
  EXPECT_EQ(commit(with_content(R"({"text":1})")), "Invalid user profile");
  ASSERT_EQ(commit(with_content(R"({ "text" : "hi" })")), "ok");
  // The blanks survive on disk, so the check parses the content but does not rewrite it.
  EXPECT_EQ(read_file(account_ / "profile.json"), R"({ "text" : "hi" })");

  // The successful profile commit stored state(), so that is now the expected state.
  Json dock{{"state", state()}, {"expectedState", state()}, {"name", "dock"}, {"content", "[oops"}};
  EXPECT_EQ(commit(dock), "Invalid synced Dock");
  // One byte over 1 MiB. Blanks are no JSON document either, so the size must be checked before
  // parsing to give this message.
  dock["content"] = std::string((1 << 20) + 1, ' ');
  EXPECT_EQ(commit(dock), "Memory object exceeds 1 MiB");
}

TEST_F(MemorySyncTest, OnlyTheQueuedTimeAcknowledgesADeletion) {
  write_file(account_ / "memory-deletions.json", R"({"a.md":100,"b.md":200})");
  ASSERT_EQ(
      commit(
          {{"state", state()}, {"expectedState", Json::object()}, {"ackName", "a.md"}, {"ackTimestamp", 99}}),
      "ok");
  // The commit succeeds but the entry stays, because 99 is not the queued 100. A file deleted
  // again later thus keeps its newer entry when the answer to an older deletion arrives.
  EXPECT_EQ(read_file(account_ / "memory-deletions.json"), R"({"a.md":100,"b.md":200})");
  ASSERT_EQ(
      commit({{"state", state()}, {"expectedState", state()}, {"ackName", "a.md"}, {"ackTimestamp", 100}}),
      "ok");
  // With the matching time a.md leaves the queue and b.md is untouched.
  EXPECT_EQ(read_file(account_ / "memory-deletions.json"), R"({"b.md":200})");
}

TEST_F(MemorySyncTest, ADockCommitIsReconciledWithTheBridgeAroundIt) {
  // Makes acc the owner of the bridge and creates its Dock copy as "{}", which the commit below
  // quotes as the expected content.
  ASSERT_TRUE(files_.dock_mirror_reconcile("acc", true));
  const std::string doc = R"({"version":1,"updatedAt":"2026-01-01T00:00:00Z","buttons":[]})";
  auto done = files_.memory_sync_commit("acc", {{"state", state()},
                                                {"expectedState", Json::object()},
                                                {"name", "dock"},
                                                {"expectedContent", "{}"},
                                                {"content", doc}});
  ASSERT_TRUE(done.result) << done.result.error();
  // The new document has a time and the bridge's "{}" has none, so the pass after the commit
  // copies it across.
  EXPECT_EQ(read_file(dir_ / "bridge" / "dock.json"), doc) << "pushed to the panel";

  // Written although it is no Dock document; the reconciliation after it says so.
  done = files_.memory_sync_commit("acc", {{"state", state()},
                                           {"expectedState", state()},
                                           {"name", "dock"},
                                           {"expectedContent", doc},
                                           {"content", "[]"}});
  EXPECT_EQ(done.result.error(), "Invalid Dock version");
  // An error from this call does not mean that nothing was written: the commit went through before
  // the reconciliation failed.
  EXPECT_EQ(read_file(account_ / "dock.json"), "[]");
}

}  // namespace
