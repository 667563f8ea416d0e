/*
 * Runs CorviFiles::initialize on a temporary home and checks the folder tree it leaves: default
 * files, built-in prompt, agents and skills, a copy of older data, and account folders. Most tests
 * call it repeatedly on one tree, since what matters is which state makes a later run write,
 * rebuild, skip or stop. Copying is also tested directly through copy_tree, whose rule is that an
 * existing file with other bytes is a conflict and is never overwritten.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>

#include "common/build_config.h"
#include "common/damaged_file.h"
#include "files/copy_tree.h"
#include "files/corvi_files.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

namespace {

// Every entry below `root` with its modification time, to see what a run wrote.
std::map<std::string, std::int64_t> snapshot(const fs::path& root) {
  // Keyed by the path relative to root, so comparing two maps shows added, removed and rewritten
  // entries alike. The root folder itself is not in the map.
  std::map<std::string, std::int64_t> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // lstat reads a link's own time and not its target's, so replacing a link would show.
    struct stat status {};
    ::lstat(entry.path().c_str(), &status);
    // Whole nanoseconds are kept because two runs can fall within the same second. A folder's time
    // changes when an entry is created or removed in it, so even a temporary file that is gone
    // again shows up.
    out[entry.path().lexically_relative(root).string()] =
        status.st_mtim.tv_sec * 1'000'000'000LL + status.st_mtim.tv_nsec;
  }
  return out;
}

class SystemTreeTest : public ::testing::Test {
 protected:
  // Supplies what initialize reads, the bundled skills and the application data folder. The root
  // is left out, so that a first run has to create it.
  void SetUp() override {
    fs::create_directories(bundled_ / "motion-basics");
    write_file(bundled_ / "motion-basics" / "SKILL.md", "---\nname: motion-basics\n---\n");
    fs::create_directories(app_data_);
  }

  // Without an account only the shared part of the tree is requested; the bundled skills folder is
  // passed in each run.
  Result<corvi_files::Paths> initialize(std::optional<std::string> account = std::nullopt) {
    return files_.initialize(account, bundled_);
  }

  const test_support::TempDir dir_{"corvi-tree"};
  const fs::path root_ = dir_ / "home" / ".corvi-files";
  const fs::path app_data_ = dir_ / "data";
  const fs::path bundled_ = dir_ / "resources" / "CorviSkills";
  corvi_files::CorviFiles files_{root_, app_data_, dir_ / "bridge", "unsaved-1-1"};
};

TEST_F(SystemTreeTest, AFirstRunBuildsTheTreeAndASecondWritesNothing) {
  const auto paths = initialize("acc-1");
  ASSERT_TRUE(paths) << paths.error();
  EXPECT_EQ(paths->skills, root_ / "skills");
  for (const char* folder : {"skills", "accounts/acc-1/memory", "cache/projects", "builtin/agents"})
    EXPECT_TRUE(fs::is_directory(root_ / folder)) << folder;
  EXPECT_EQ(read_file(root_ / "settings.json"), "{\"projectFilesEnabled\":true}\n");
  for (const char* name : {"profile.json", "dock.json", "sync-state.json"})
    EXPECT_EQ(read_file(root_ / "accounts" / "acc-1" / name), "{}\n") << name;
  EXPECT_EQ(read_file(root_ / ".legacy-migration-v1.json"), "{\"copied\":true,\"sourcesRetained\":true}\n");
  // The version is stored without a line feed, which is why the case below that adds one counts as
  // stale.
  EXPECT_EQ(read_file(root_ / "builtin" / ".app-version"), build_config::kVersion);
  EXPECT_TRUE(
      read_file(root_ / "builtin" / "CORVI.md").starts_with("# Corvi\n\nYou are Corvi, an After Effects"));
  EXPECT_EQ(read_file(root_ / "builtin" / "skills" / "motion-basics" / "SKILL.md"),
            "---\nname: motion-basics\n---\n");
  // The agent file opens with a JSON block between two --- lines; the checks cover its start and
  // its end, where the skills list closes the block.
  const std::string maker = read_file(root_ / "builtin" / "agents" / "maker.md");
  EXPECT_TRUE(maker.starts_with("---\n{\n  \"name\": \"maker\",")) << maker;
  EXPECT_NE(maker.find("\"skills\": [\n    \"corvi:corvi-generate-asset\"\n  ]\n}\n---\n"),
            std::string::npos);
  // An exact comparison: read and write for the owner and no other bit, so 0600.
  EXPECT_EQ(fs::status(root_ / "settings.json").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);

  // Taken after the first run has ended; equal maps mean that the second run did not even rewrite
  // a file with the same content.
  const auto before = snapshot(root_);
  ASSERT_TRUE(initialize("acc-1"));
  EXPECT_EQ(snapshot(root_), before);
}

TEST_F(SystemTreeTest, EveryStaleBuiltinIsRebuiltWholeButSkillEditsAreNot) {
  ASSERT_TRUE(initialize());
  const fs::path builtin = root_ / "builtin";
  const struct {
    const char* name;
    // Applied to the tree the previous case left behind, so the cases build on each other. The
    // skill edit comes last because a rebuild after it would undo it.
    std::function<void()> change;
    bool rebuilt;
  } cases[] = {
      {"agent removed", [&] { fs::remove(builtin / "agents" / "maker.md"); }, true},
      {"agent added", [&] { write_file(builtin / "agents" / "extra.md", "x"); }, true},
      {"agent edited", [&] { write_file(builtin / "agents" / "reader.md", "edited"); }, true},
      {"prompt edited", [&] { write_file(builtin / "CORVI.md", "mine"); }, true},
      {"version with a line feed",
       [&] { write_file(builtin / ".app-version", std::string(build_config::kVersion) + "\n"); }, true},
      {"skill edited", [&] { write_file(builtin / "skills" / "motion-basics" / "SKILL.md", "edited"); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No built-in has this name, so a rebuild that replaces the whole folder drops it.
    write_file(builtin / "marker", "");  // survives only when nothing is rebuilt
    c.change();
    const auto paths = initialize();
    ASSERT_TRUE(paths) << paths.error();
    EXPECT_EQ(fs::exists(builtin / "marker"), !c.rebuilt);
    // Clears the marker of a case without a rebuild; after a rebuild it is already gone, and
    // remove then just returns false.
    fs::remove(builtin / "marker");
    if (c.rebuilt) {
      // Five agents after each rebuild: a removed one is back and the added extra.md is gone, so
      // files are not merely written over the old folder.
      EXPECT_EQ(std::distance(fs::directory_iterator(builtin / "agents"), {}), 5);
      EXPECT_FALSE(fs::exists(root_ / "cache" / "builtin-previous"));
    }
  }
  // The skill edit survives until the next rebuild.
  EXPECT_EQ(read_file(builtin / "skills" / "motion-basics" / "SKILL.md"), "edited");

  // A swap left half done is cleaned up; a linked agent file stops the run.
  fs::create_directories(root_ / "cache" / "builtin-previous" / "old");
  // Makes the built-ins stale, so this run has to rebuild while a builtin-previous folder is
  // already in the way.
  fs::remove(builtin / "CORVI.md");
  ASSERT_TRUE(initialize());
  EXPECT_FALSE(fs::exists(root_ / "cache" / "builtin-previous"));
  fs::remove(builtin / "agents" / "general.md");
  // The link points to a real file inside the same folder, and is refused all the same; the check
  // is on the link and not on where it leads.
  fs::create_symlink(builtin / "CORVI.md", builtin / "agents" / "general.md");
  EXPECT_EQ(initialize().error(), "Refusing linked path: " + (builtin / "agents" / "general.md").string());
  EXPECT_TRUE(fs::is_symlink(builtin / "agents" / "general.md"));
}

TEST_F(SystemTreeTest, TheLegacyCopyRunsOnceAndAConflictLeavesNoRecord) {
  fs::create_directories(app_data_ / "generated");
  write_file(app_data_ / "generated" / "a.png", "new");
  fs::create_directories(app_data_ / "CorviSkills" / "old-skill");
  write_file(app_data_ / "CorviSkills" / "old-skill" / "SKILL.md", "old");
  const fs::path copied = root_ / "cache" / "legacy-generated" / "assets" / "a.png";
  // Puts a file with other bytes where the copy of a.png has to go, so the first run meets a
  // conflict.
  fs::create_directories(copied.parent_path());
  write_file(copied, "other");

  const auto conflict = "Migration conflict; both copies retained: " + copied.string();
  // The second round shows that a failed copy is not taken for done: without the record it is
  // tried again and meets the same conflict.
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(initialize().error(), conflict);
    EXPECT_FALSE(fs::exists(root_ / ".legacy-migration-v1.json"));
  }
  // With equal bytes at both ends there is no conflict left, so the next run completes and writes
  // the record.
  write_file(copied, "new");
  ASSERT_TRUE(initialize());
  EXPECT_EQ(read_file(root_ / "skills" / "old-skill" / "SKILL.md"), "old");
  EXPECT_TRUE(fs::exists(app_data_ / "generated" / "a.png")) << "sources stay";
  EXPECT_TRUE(fs::exists(root_ / ".legacy-migration-v1.json"));
  // Once recorded, the copy is not tried again.
  write_file(app_data_ / "generated" / "b.png", "later");
  ASSERT_TRUE(initialize());
  EXPECT_FALSE(fs::exists(copied.parent_path() / "b.png"));
}

TEST_F(SystemTreeTest, SettingsAndAccountsAreGuarded) {
  // An unreadable settings file is the user's: kept aside and reported once,
  // while the tree goes on from the defaults.
  fs::create_directories(root_);
  // Valid JSON, but an array where the settings are an object, so parsing alone would not catch
  // it.
  write_file(root_ / "settings.json", "[1]");
  EXPECT_TRUE(initialize());
  EXPECT_FALSE(fs::exists(root_ / "settings.json"));
  std::vector<fs::path> kept;
  for (const auto& entry : fs::directory_iterator(root_))
    if (entry.path().filename().string().starts_with("settings.json.damaged-")) kept.push_back(entry.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_file(kept[0]), "[1]");
  // The notice comes as a failed Status whose text names the kept file, so the user can find it.
  const Status reported = damaged_file::reported(corvi_files::kSettingsSetAside);
  ASSERT_FALSE(reported);
  EXPECT_NE(reported.error().find(kept[0].filename().string()), std::string::npos) << reported.error();
  EXPECT_TRUE(fs::exists(root_ / "builtin" / "CORVI.md")) << "the other steps ran";

  // An empty or blank id is refused like the others and is not taken for a run without an account.
  for (const char* id : {".", "..", "a/b", "", " "}) {
    EXPECT_EQ(initialize(id).error(), "accountId contains an unsafe path segment.") << id;
  }
  // The refusal comes before any folder is made for the account.
  EXPECT_TRUE(fs::is_empty(root_ / "accounts"));
  // Outer spaces are trimmed from a usable id, so this account's folder is named acc.
  const auto trimmed = initialize(" acc ");
  ASSERT_TRUE(trimmed) << trimmed.error();
  EXPECT_TRUE(fs::exists(root_ / "accounts" / "acc" / "profile.json"));
}

TEST(CopyTree, NeverOverwritesAndAcceptsIdenticalFiles) {
  const test_support::TempDir dir("corvi-copy");
  fs::create_directories(dir / "src" / "sub");
  write_file(dir / "src" / "same.txt", "same");
  write_file(dir / "src" / "sub" / "new.txt", "new");
  fs::create_directories(dir / "dst");
  write_file(dir / "dst" / "same.txt", "same");
  // Remembered to prove that an identical file is left alone and not rewritten with the same
  // bytes.
  const auto untouched = fs::last_write_time(dir / "dst" / "same.txt");
  ASSERT_TRUE(corvi_files::copy_tree(dir / "src", dir / "dst"));
  EXPECT_EQ(read_file(dir / "dst" / "sub" / "new.txt"), "new");
  EXPECT_EQ(fs::last_write_time(dir / "dst" / "same.txt"), untouched);
  // No name starting with .tmp may remain once the copy has ended.
  for (const auto& entry : fs::recursive_directory_iterator(dir / "dst"))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();

  // Four bytes either way, so comparing sizes would call the files equal; only reading them finds
  // the conflict.
  write_file(dir / "dst" / "same.txt", "diff");  // same size, other bytes
  EXPECT_EQ(corvi_files::copy_tree(dir / "src", dir / "dst").error(),
            "Migration conflict; both copies retained: " + (dir / "dst" / "same.txt").string());
  EXPECT_EQ(read_file(dir / "dst" / "same.txt"), "diff");

  // A pipe is neither a file, a folder nor a link. Opening one to read it would wait for a writer,
  // so it has to be refused by its type.
  ASSERT_EQ(::mkfifo((dir / "src" / "pipe").c_str(), 0600), 0);
  fs::remove(dir / "dst" / "same.txt");
  EXPECT_EQ(corvi_files::copy_tree(dir / "src" / "pipe", dir / "dst" / "pipe").error(),
            "Unsupported migration entry: " + (dir / "src" / "pipe").string());
  EXPECT_TRUE(corvi_files::copy_tree(dir / "missing", dir / "dst" / "x"))
      << "a missing source copies nothing";
  // The source itself is the link here, so the check must cover the starting path and not just the
  // entries below it.
  fs::create_directory_symlink(dir / "src", dir / "linked");
  EXPECT_EQ(corvi_files::copy_tree(dir / "linked", dir / "dst").error(),
            "Refusing linked path: " + (dir / "linked").string());
}

}  // namespace
