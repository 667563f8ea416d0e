/*
 * Tests where CorviFiles keeps a project's files and how they move when a project is first saved.
 * An unsaved project lives in a cache folder under the root; a saved one gets a .corvi-files
 * folder beside its .aep file, unless the setting turns that off. Calls such as
 * ensure_project_dirs, project_saved and select_project set the current project, and asset writes
 * and prompt sources then follow it, so the order of calls within a test matters. The notes tests
 * add checks that a save is based on the project and text that were actually read.
 */
#include <gtest/gtest.h>

#include "files/corvi_files.h"
#include "support/link_swap.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

namespace {

class ProjectFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root_); }

  // Asks files_ again on each call instead of storing the path, because opening a new unsaved
  // project changes the key and with it the cache folder.
  fs::path cache(std::optional<std::string> project = std::nullopt) const {
    return files_.cache_project(project);
  }

  const test_support::TempDir dir_{"corvi-project"};
  const fs::path root_ = dir_ / ".corvi-files";
  // No test creates this file: the code under test works from the path alone, and its parent
  // folder decides where beside_ lies.
  const std::string aep_ = (dir_ / "work" / "Shot.aep").string();
  const fs::path beside_ = dir_ / "work" / ".corvi-files";
  corvi_files::CorviFiles files_{root_, dir_ / "data", dir_ / "bridge", "unsaved-1-1"};
};

TEST_F(ProjectFilesTest, PathsFollowTheSettingAndTheProject) {
  // The two digits are separate facts. With the setting on, an unsaved project is still cached,
  // giving "1 1"; a saved one sits beside its file, giving "1 0"; turning the setting off sends
  // the saved one to its own cache, giving "0 1".
  const struct {
    const char* settings;  // null: no file
    std::optional<std::string> project;
    std::string expected;  // "<projectRoot> <enabled> <cached>" or the error
  } cases[] = {
      {nullptr, std::nullopt, cache().string() + " 1 1"},
      {nullptr, aep_, beside_.string() + " 1 0"},
      {"{}", aep_, beside_.string() + " 1 0"},
      {R"({"projectFilesEnabled":false,"other":1})", aep_, cache(aep_).string() + " 0 1"},
      {R"({"projectFilesEnabled":false})", "relative.aep",
       "Expected an absolute .aep or .aepx path without traversal"},
      // A damaged file is set aside (and reported by the settings' own
      // command): the layout goes on from the defaults.
      {R"({"projectFilesEnabled":null})", std::nullopt, cache().string() + " 1 1"},
      {"[]", std::nullopt, cache().string() + " 1 1"},
      {R"("text")", std::nullopt, cache().string() + " 1 1"},
      {"{", std::nullopt, cache().string() + " 1 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings ? c.settings : "no settings");
    // Each case must start without the previous settings. fs::remove merely returns false when the
    // file is already gone, as after a damaged one was set aside.
    fs::remove(root_ / "settings.json");
    if (c.settings) write_file(root_ / "settings.json", c.settings);
    const auto paths = files_.paths(c.project);
    EXPECT_EQ(paths ? fmt::format("{} {:d} {:d}", paths->project_root.string(), paths->project_files_enabled,
                                  paths->project_is_cached)
                    : paths.error(),
              c.expected);
  }
  EXPECT_FALSE(fs::exists(root_ / "settings.json.tmp")) << "reading creates nothing";
}

TEST_F(ProjectFilesTest, TheSettingIsWrittenSortedAndPrettyKeepingOtherMembers) {
  // Keys are out of order at both levels, so the expected text shows that sorting reaches nested
  // objects and that members this code does not know survive the change.
  write_file(root_ / "settings.json", R"({"zeta":{"b":1,"a":[true]},"alpha":"x"})");
  const auto paths = files_.set_project_files_enabled(false);
  ASSERT_TRUE(paths) << paths.error();
  EXPECT_FALSE(paths->project_files_enabled);
  EXPECT_EQ(
      read_file(root_ / "settings.json"),
      "{\n  \"alpha\": \"x\",\n  \"projectFilesEnabled\": false,\n  \"zeta\": {\n    \"a\": [\n      true\n"
      "    ],\n    \"b\": 1\n  }\n}");
  EXPECT_EQ(fs::status(root_ / "settings.json").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);

  // A damaged file is not written over: the first write reports it kept
  // aside, the next one starts from the defaults.
  write_file(root_ / "settings.json", R"({"projectFilesEnabled":"yes"})");
  // Unlike a forced profile write, which sets the damage aside and saves in one call, this one
  // stops with the error and does not apply the new value. The caller has to repeat it, and by
  // then no file is left, so the defaults apply.
  EXPECT_TRUE(files_.set_project_files_enabled(true).error().starts_with("settings_set_aside: "));
  EXPECT_FALSE(fs::exists(root_ / "settings.json"));
  ASSERT_TRUE(files_.set_project_files_enabled(false));
  EXPECT_EQ(read_file(root_ / "settings.json"), "{\n  \"projectFilesEnabled\": false\n}");
}

TEST_F(ProjectFilesTest, AFirstSaveMigratesTheUnsavedCacheBesideTheProject) {
  // The unsaved project's files, scratch folder included.
  ASSERT_TRUE(files_.ensure_project(std::nullopt));
  write_file(cache() / "CORVI.md", "notes");
  write_file(cache() / "assets" / "a.png", "png");
  write_file(cache() / "tmp" / "scratch", "x");

  // Other notes already beside the project: the migration stops, both copies
  // stay and the current project stays as it was.
  fs::create_directories(beside_);
  write_file(beside_ / "CORVI.md", "theirs");
  // With no previous path in the save result, the files to migrate come from the unsaved cache.
  EXPECT_EQ(files_.project_saved(corvi_files::SavedProject{aep_, std::nullopt}).error(),
            "Migration conflict; both copies retained: " + (beside_ / "CORVI.md").string());
  // The switch to the saved project comes only after a complete migration. Switching earlier would
  // leave the user on a folder holding someone else's notes.
  EXPECT_EQ(files_.current_project(), std::nullopt);
  EXPECT_EQ(read_file(beside_ / "CORVI.md"), "theirs");
  EXPECT_EQ(read_file(cache() / "CORVI.md"), "notes");

  // Made equal, the retry accepts the copy already there.
  write_file(beside_ / "CORVI.md", "notes");
  const auto paths = files_.project_saved(corvi_files::SavedProject{aep_, std::nullopt});
  ASSERT_TRUE(paths) << paths.error();
  EXPECT_EQ(paths->project_root, beside_);
  EXPECT_EQ(files_.current_project(), aep_);
  EXPECT_EQ(read_file(beside_ / "assets" / "a.png"), "png");
  for (const char* folder : {"skills", "assets", "storyboard", "renders", "tmp"})
    EXPECT_TRUE(fs::is_directory(beside_ / folder)) << folder;
  // The tmp folder itself is created beside the project, but its content counts as scratch and is
  // not carried over.
  EXPECT_FALSE(fs::exists(beside_ / "tmp" / "scratch"));
  EXPECT_TRUE(fs::exists(cache() / "CORVI.md")) << "the cache copy stays";

  // The argument has three outcomes: a saved project, no project, and an error from the save
  // itself. The last is passed on word for word, and neither failure moves the current project.
  EXPECT_EQ(files_.project_saved(std::optional<corvi_files::SavedProject>()).error(),
            "Missing saved project");
  EXPECT_EQ(files_.project_saved(std::unexpected(std::string("bad save"))).error(), "bad save");
  EXPECT_EQ(files_.current_project(), aep_);
}

TEST_F(ProjectFilesTest, ProjectFoldersKeepTheNotesAndAssetsReplaceByName) {
  ASSERT_TRUE(files_.ensure_project_dirs(aep_));
  // An empty notes file counts as present, so preparing the project again must not fill it with
  // anything.
  write_file(beside_ / "CORVI.md", "");
  ASSERT_TRUE(files_.ensure_project(aep_));
  EXPECT_EQ(read_file(beside_ / "CORVI.md"), "");
  write_file(beside_ / "CORVI.md", "kept");
  ASSERT_TRUE(files_.ensure_project(aep_));
  EXPECT_EQ(read_file(beside_ / "CORVI.md"), "kept");

  ASSERT_TRUE(files_.write_asset_extension("job-1", "first", "png"));
  // Same name and extension, so the second write replaces the first file and does not pick a new
  // name. The target folder comes from the current project, set by the ensure_project_dirs call
  // above.
  const auto second = files_.write_asset_extension("job-1", "second", "png");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, beside_ / "assets" / "job-1.png");
  EXPECT_EQ(read_file(*second), "second");
  EXPECT_EQ(files_.write_asset_extension("../x", "b", "glb").error(),
            "name contains an unsafe path segment.");

  // A refused path changes nothing; none opens a new unsaved cache.
  EXPECT_FALSE(files_.ensure_project_dirs("C:/a.aep"));
  EXPECT_EQ(files_.current_project(), aep_);
  const auto unsaved = files_.ensure_project_dirs(std::nullopt);
  ASSERT_TRUE(unsaved);
  EXPECT_NE(files_.unsaved_key(), "unsaved-1-1");
  EXPECT_EQ(unsaved->project_root, cache());
  EXPECT_TRUE(fs::exists(cache() / "CORVI.md"));
}

// The assets folder swapped for a link to a folder outside while generated
// media is saved: a save may fail, but nothing lands outside.
TEST_F(ProjectFilesTest, AnAssetNeverLandsOutsideWhileTheAssetsFolderIsSwappedForALink) {
  ASSERT_TRUE(files_.ensure_project_dirs(aep_));
  fs::create_directories(dir_ / "outside");
  int saved = 0;
  {
    // The inner block ends the swapper's life before the folders are inspected, so the checks do
    // not run against its object still at work.
    const test_support::LinkSwapper swapper(beside_ / "assets", dir_ / "outside");
    // Whether a swap falls in the middle of a save is a matter of timing, so the save is repeated
    // often to meet many different moments.
    for (int round = 0; round < 3'000; ++round) {
      if (files_.write_asset_extension("job-1", "generated", "png")) ++saved;
    }
  }
  EXPECT_TRUE(fs::is_empty(dir_ / "outside"));
  // Without this the test would also pass if every save failed and nothing was ever written.
  EXPECT_GT(saved, 0);
}

TEST(SavedProject, ReadsTheSaveToolResult) {
  // Folds the three outcomes into one string: the error text, "none" when the result holds no
  // saved project, or the new path followed by the previous one.
  const auto read = [](const Json& result) {
    const auto saved = corvi_files::saved_project(result);
    if (!saved) return saved.error();
    if (!*saved) return std::string("none");
    return (*saved)->path + " <- " + (*saved)->previous.value_or("none");
  };
  EXPECT_EQ(read({{"ok", true}, {"data", {{"path", "/a/b.aep"}, {"previousPath", "/a/a.aep"}}}}),
            "/a/b.aep <- /a/a.aep");
  EXPECT_EQ(read({{"ok", true}, {"data", {{"path", "/a/b.aep"}, {"previousPath", nullptr}}}}),
            "/a/b.aep <- none");
  // A failed save is ignored even with a valid path in it, and so is a path that is not a string.
  // A relative path from a successful save is an error instead, because the save did happen but
  // its place is unusable.
  EXPECT_EQ(read({{"ok", false}, {"data", {{"path", "/a/b.aep"}}}}), "none");
  EXPECT_EQ(read({{"ok", true}, {"data", {{"path", 3}}}}), "none");
  EXPECT_EQ(read({{"ok", true}, {"data", {{"path", "b.aep"}}}}),
            "Expected an absolute .aep or .aepx path without traversal");
}

class ProjectNotesTest : public ProjectFilesTest {
 protected:
  Json project(const Json& path) const { return {{"projectName", "Shot"}, {"projectPath", path}}; }
  // info stands for the project open now, while the other fields stand for what was open when the
  // notes were read. These stay fixed, so a test provokes a mismatch by changing info or expected
  // alone.
  Status save(const Json& info, const std::string& expected, const std::string& text) {
    return files_.write_settings_project_notes(info, {.project_root = beside_.string(),
                                                      .project_name = "Shot",
                                                      .project_path = aep_,
                                                      .expected = expected,
                                                      .text = text});
  }
};

TEST_F(ProjectNotesTest, SavesAreGuardedAgainstOtherProjectsAndOtherEdits) {
  const auto read = files_.settings_project_notes(project(aep_));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(
      *read,
      (Json{
          {"projectName", "Shot"}, {"projectPath", aep_}, {"projectRoot", beside_.string()}, {"text", ""}}));
  EXPECT_FALSE(fs::exists(beside_)) << "reading creates nothing";

  // An empty expected text matches notes that do not exist yet, and this first save also creates
  // the folder.
  ASSERT_TRUE(save(project(aep_), "", "first\n"));
  EXPECT_EQ(read_file(beside_ / "CORVI.md"), "first\n");
  // The comparison is exact: "first" lacks the newline that was stored.
  EXPECT_EQ(save(project(aep_), "first", "x").error(), "Project notes changed; reload before saving");
  // The path is null as for an unsaved project. The next call keeps the path and changes just the
  // name, and either difference is enough to refuse the save.
  EXPECT_EQ(save(project(nullptr), "first\n", "x").error(), "Project changed; reopen its notes");
  EXPECT_EQ(save({{"projectName", "Other"}, {"projectPath", aep_}}, "first\n", "x").error(),
            "Project changed; reopen its notes");
  EXPECT_EQ(read_file(beside_ / "CORVI.md"), "first\n");
  EXPECT_EQ(save(project(aep_), "first\n", std::string((1 << 20) + 1, 'x')).error(),
            "Project notes exceed 1 MiB");

  // Exactly 1,048,576 bytes can still be read; one byte more is refused, the same limit as for
  // saving.
  write_file(beside_ / "CORVI.md", std::string(1 << 20, 'x'));
  EXPECT_TRUE(files_.settings_project_notes(project(aep_)));
  write_file(beside_ / "CORVI.md", std::string((1 << 20) + 1, 'x'));
  EXPECT_EQ(files_.settings_project_notes(project(aep_)).error(), "Project notes exceed 1 MiB");
  write_file(beside_ / "CORVI.md", "\xff");
  EXPECT_EQ(files_.settings_project_notes(project(aep_)).error(), "stream did not contain valid UTF-8");
  // The expected text equals the stored byte, yet the save fails, because the present notes must
  // first be read as UTF-8 to be compared.
  EXPECT_EQ(save(project(aep_), "\xff", "x").error(), "stream did not contain valid UTF-8");
}

TEST_F(ProjectNotesTest, PromptSourcesNeedTheBuiltinPrompt) {
  // The built-in prompt is required, so its absence is an error. Missing project notes are not:
  // they come back as an empty string below.
  EXPECT_EQ(files_.prompt_sources().error(), std::strerror(ENOENT));
  fs::create_directories(root_ / "builtin");
  write_file(root_ / "builtin" / "CORVI.md", "prompt");
  EXPECT_EQ(files_.prompt_sources(), (Json{{"builtin", "prompt"}, {"project", ""}}));
  // From here the project notes are read from beside_ and no longer from the unsaved cache.
  files_.select_project(aep_);
  fs::create_directories(beside_);
  write_file(beside_ / "CORVI.md", "notes");
  EXPECT_EQ(files_.prompt_sources(), (Json{{"builtin", "prompt"}, {"project", "notes"}}));
}

}  // namespace
