/*
 * Checks how an account's Markdown memory files are named, listed, read, written, deleted and
 * appended to through CorviFiles. The tests plant files straight on disk, call CorviFiles for the
 * account "acc", then compare its result or exact error text with what the disk holds. Writes and
 * deletes carry the content the caller last saw, and a mismatch must leave the file alone. Deletes
 * also go through a JSON queue kept beside the memory folder.
 */
#include <gtest/gtest.h>

#include "common/crypto.h"
#include "files/corvi_files.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using test_support::read_file;

namespace {

class AccountMemoryTest : public ::testing::Test {
 protected:
  // Writes past CorviFiles, so a test can plant names, sizes and file kinds that its own methods
  // would refuse.
  void put(const std::string& name, std::string_view bytes) const {
    fs::create_directories((memory_ / name).parent_path());
    test_support::write_file(memory_ / name, bytes);
  }
  // Folds both outcomes into one string: each name followed by a comma, or the error text alone,
  // so one comparison covers order, content and failure.
  std::string listing() {
    const auto names = files_.list_memory("acc");
    if (!names) return names.error();
    std::string joined;
    for (const auto& name : *names)
      joined += name + ",";
    return joined;
  }

  // The order of these members matters, since each path is built from the ones above it and files_
  // takes them last.
  const test_support::TempDir dir_{"corvi-memory"};
  const fs::path root_ = dir_ / ".corvi-files";
  const fs::path memory_ = root_ / "accounts" / "acc" / "memory";
  corvi_files::CorviFiles files_{root_, dir_ / "data", dir_ / "bridge", "unsaved-1-1"};
};

TEST_F(AccountMemoryTest, NamesFollowTheFourRules) {
  // Besides the extension, which is case-sensitive, the refused names show the rules: no absolute
  // path, no empty or dot segments, no segment ending in a dot or starting with a blank, no colon,
  // backslash or control character.
  const std::pair<const char*, bool> cases[] = {
      {"MEMORY.md", true},
      {"notes/ideas.md", true},
      {"my notes/a b.md", true},
      {"日记.md", true},
      {".md", true},
      {"a.MD", false},
      {"../x.md", false},
      {"/abs.md", false},
      {"a//b.md", false},
      {"a./b.md", false},
      {"./b.md", false},
      {"a:b.md", false},
      {"a\\b.md", false},
      {" lead.md", false},
      {"trail/ x.md", false},
      {"tab\t.md", false},
      {"c1\u0085.md", false},
      {"md", false},
  };
  for (const auto& [name, accepted] : cases) {
    const auto path = files_.memory_path("acc", name);
    EXPECT_EQ(path ? "" : path.error(), accepted ? "" : "Expected a relative Markdown memory path") << name;
  }
  // The account id becomes a folder name, so it is checked as a path segment as well.
  EXPECT_EQ(files_.memory_path("..", "MEMORY.md").error(), "accountId contains an unsafe path segment.");
}

TEST_F(AccountMemoryTest, ListingPutsTheMainFileFirstAndRefusesLinksAndBadNames) {
  EXPECT_EQ(listing(), "") << "no folder lists as empty";
  put("b.md", "");
  put("MEMORY.md", "");
  put("A.md", "");
  put("notes/z.md", "");
  put("other.txt", "");
  put(".md", "");
  // After the main file, names go in byte order, so "A" precedes "b". Both other.txt and a bare
  // .md are left out without an error, although memory_path accepts the latter.
  EXPECT_EQ(listing(), "MEMORY.md,A.md,b.md,notes/z.md,");

  // The link's target lies inside the memory folder, yet one link fails the whole listing.
  fs::create_symlink(memory_ / "b.md", memory_ / "notes" / "link.md");
  EXPECT_EQ(listing(), "Refusing linked memory entry");
  fs::remove(memory_ / "notes" / "link.md");
  put(" blank.md", "");
  EXPECT_EQ(listing(), "Expected a relative Markdown memory path");
  fs::remove(memory_ / " blank.md");

  // These join six files from above, which makes 1001 even without counting folders. None of them
  // ends in .md, so the limit covers entries met, not names listed.
  for (int i = 0; i < 995; ++i)
    put(fmt::format("many/{}.txt", i), "");
  EXPECT_EQ(listing(), "Memory directory exceeds 1000 entries");
}

TEST_F(AccountMemoryTest, ReadAndWriteKeepTheLimitAndTheExpectedContent) {
  // Exactly 1048576 bytes is still allowed; one byte more is refused.
  put("MEMORY.md", std::string(1 << 20, 'a'));
  EXPECT_EQ(files_.read_memory("acc", "MEMORY.md")->size(), std::size_t{1} << 20);
  put("big.md", std::string((1 << 20) + 1, 'a'));
  EXPECT_EQ(files_.read_memory("acc", "big.md").error(), "Memory file exceeds 1 MiB");
  EXPECT_EQ(files_.read_memory("acc", "none.md").error(), std::strerror(ENOENT));
  fs::create_directories(memory_ / "dir.md");
  EXPECT_EQ(files_.read_memory("acc", "dir.md").error(), "Expected a memory file");

  put("a.md", "old");
  EXPECT_EQ(files_.write_memory("acc", "a.md", "new", "stale").error(),
            "Memory changed; reload before saving");
  EXPECT_EQ(read_file(memory_ / "a.md"), "old");
  ASSERT_TRUE(files_.write_memory("acc", "a.md", std::string(1 << 20, 'b'), "old"));
  // The expected content "x" is wrong here too, so the size error shows that the limit is checked
  // ahead of the comparison.
  EXPECT_EQ(files_.write_memory("acc", "a.md", std::string((1 << 20) + 1, 'b'), "x").error(),
            "Memory file exceeds 1 MiB");
  // Empty expected content does not stand for "no file yet".
  EXPECT_EQ(files_.write_memory("acc", "new.md", "x", "").error(), std::strerror(ENOENT));
  EXPECT_FALSE(fs::exists(memory_ / "new.md")) << "writing never creates a file";
}

TEST_F(AccountMemoryTest, DeleteQueuesTheNameAndRemovesItsConflictCopies) {
  const fs::path queue = root_ / "accounts" / "acc" / "memory-deletions.json";
  put("MEMORY.md", "x\n");
  // Conflict copies sit in a folder named by the SHA-256 of the path with its "memory/" prefix,
  // not of the bare name.
  put("conflicts/" + crypto::sha256_hex("memory/MEMORY.md") + "/copy.md", "y");
  put("conflicts/kept.md", "z");
  // Entries already queued, even one whose value is not a number, must survive the rewrite.
  test_support::write_file(queue, R"({"zz.md":5,"odd":"kept"})");

  EXPECT_EQ(files_.delete_memory("acc", "MEMORY.md", "other").error(),
            "Memory changed; reload before deleting");
  ASSERT_TRUE(files_.delete_memory("acc", "MEMORY.md", "x\n"));
  EXPECT_FALSE(fs::exists(memory_ / "MEMORY.md"));
  EXPECT_FALSE(fs::exists(memory_ / "conflicts" / crypto::sha256_hex("memory/MEMORY.md")));
  const Json queued = Json::parse(read_file(queue));
  EXPECT_EQ(queued["zz.md"], 5);
  EXPECT_EQ(queued["odd"], "kept");
  EXPECT_GT(queued["MEMORY.md"].get<std::int64_t>(), 1'700'000'000'000);
  EXPECT_TRUE(read_file(queue).starts_with(R"({"MEMORY.md":)")) << "compact, keys in byte order";

  const std::string before = read_file(queue);
  ASSERT_TRUE(files_.delete_memory("acc", "conflicts/kept.md", "z"));
  EXPECT_EQ(read_file(queue), before) << "a conflict copy leaves no queue entry";

  put("b.md", "b");
  // An array where an object is expected stops the delete before the file goes, so no deletion
  // happens without its queue entry.
  test_support::write_file(queue, "[]");
  EXPECT_EQ(files_.delete_memory("acc", "b.md", "b").error(), "Invalid memory deletion queue");
  EXPECT_TRUE(fs::exists(memory_ / "b.md"));
}

TEST_F(AccountMemoryTest, RememberAppendsOneTrimmedLineOnce) {
  // True means a line was appended, false that the same line was already there.
  EXPECT_EQ(files_.remember("acc", "  likes teal  "), true);
  EXPECT_EQ(read_file(memory_ / "MEMORY.md"), "likes teal\n");
  EXPECT_EQ(files_.remember("acc", "likes teal"), false);
  EXPECT_EQ(files_.remember("acc", "Likes Teal"), true) << "case counts";

  put("MEMORY.md", "no line feed");
  // Existing lines are compared after trimming, and in every listed note, so this one counts as a
  // match; the copy under conflicts does not.
  put("other.md", "  uses 24 fps \r\n");
  put("conflicts/c.md", "in a copy\n");
  EXPECT_EQ(files_.remember("acc", "uses 24 fps"), false);
  EXPECT_EQ(files_.remember("acc", "in a copy"), true);
  // The missing line feed is added first, or the new line would run on from the old text.
  EXPECT_EQ(read_file(memory_ / "MEMORY.md"), "no line feed\nin a copy\n");

  const std::string refused = "Expected one memory conclusion of at most 200 characters";
  // The last text is 201 characters, as "é" counts once despite its two bytes; U+2028 is refused
  // as a line separator.
  for (const std::string& text : {std::string("   "), std::string("a\tb"), std::string("a\u2028b"),
                                  std::string(201, 'x'), std::string("é") + std::string(200, 'x')})
    EXPECT_EQ(files_.remember("acc", text).error(), refused) << text;
  std::string wide;
  for (int i = 0; i < 200; ++i)
    wide += "界";
  EXPECT_EQ(files_.remember("acc", wide), true) << "200 characters of 600 bytes";
}

}  // namespace
