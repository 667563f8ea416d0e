// Installing Skill folders (replace, rollback, state entries) and unpacking
// archives under their bounds, with archives generated here.
#include <sys/stat.h>

#include <functional>

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include "skill_fixture.h"
#include "skills/skill_install.h"
#include "skills/skill_state.h"
#include "support/killed_at.h"

namespace {

namespace fs = std::filesystem;
using skills_test::SkillFixture;

// Covers the two halves of getting a Skill onto disk: putting a folder in place under the
// installed root, and unpacking an archive. The folder tests write a delivered Skill, install it,
// and compare the installed folder with the state file, since the two have to change together. The
// kill and backup tests then run the recovery over what an interrupted install left. The archive
// tests build their input with write_archive and unpack it into a fresh folder, checking the entry
// count or the exact error.
class SkillInstallTest : public ::testing::Test {
 protected:
  Status install(const fs::path& source) {
    return skill_install::install_local_skill_in_root(fixture_.locks(), source, fixture_.installed(),
                                                      fixture_.state());
  }
  SkillFixture fixture_;
  // Initialised from fixture_, so it has to stay declared after it: members are built in the order
  // of declaration.
  const fs::path delivered_ = fixture_.dir() / "delivered";
};

TEST_F(SkillInstallTest, ReplacesTheInstalledSkillAndDropsItsStateEntries) {
  // The manifest name differs from the folder name on purpose. The entries under the old id, the
  // folder name and the new id must all go, and only "other" may remain.
  SkillFixture::write_skill(fixture_.installed() / "fx", "old-id");
  // Present only in the old copy, so it would survive if the new files were merely copied over the
  // old folder.
  test_support::write_file(fixture_.installed() / "fx" / "stale.txt", "old");
  SkillFixture::write_skill(delivered_ / "fx", "new-id");
  ASSERT_TRUE(skill_state::save_skill_enabled_state(fixture_.state(), Json{{"old-id", {{"enabled", false}}},
                                                                           {"fx", {{"enabled", false}}},
                                                                           {"new-id", {{"enabled", false}}},
                                                                           {"other", {{"enabled", false}}}}));
  ASSERT_TRUE(install(delivered_ / "fx"));
  EXPECT_FALSE(fs::exists(fixture_.installed() / "fx" / "stale.txt"));
  EXPECT_NE(test_support::read_file(fixture_.installed() / "fx" / "SKILL.md").find("new-id"),
            std::string::npos);
  EXPECT_EQ(*skill_state::read_state(fixture_.state()), (Json{{"other", {{"enabled", false}}}}));
  // No backup stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(fixture_.installed()), fs::directory_iterator()), 1);
}

// A Skill copied from a folder keeps whether each file is executable and
// private, but no set-id bit and no write access for anyone else.
TEST_F(SkillInstallTest, ACopiedSkillDropsSetIdAndOthersWrite) {
  SkillFixture::write_skill(delivered_ / "fx", "fx");
  test_support::write_file(delivered_ / "fx" / "run.sh", "#!/bin/sh\n");
  test_support::write_file(delivered_ / "fx" / "private.txt", "p");
  // Set-id bits (06000) and write access for group and others (0022) are cleared and the rest is
  // kept: 06777 becomes 0755, 0666 becomes 0644, and 0600 has nothing to lose.
  const struct {
    const char* name;
    mode_t mode;
    mode_t installed;
  } files[] = {{"run.sh", 06777, 0755}, {"SKILL.md", 0666, 0644}, {"private.txt", 0600, 0600}};
  // Set with chmod after writing, because modes given at creation would be narrowed by the umask.
  for (const auto& f : files)
    ASSERT_EQ(::chmod((delivered_ / "fx" / f.name).c_str(), f.mode), 0);
  ASSERT_TRUE(install(delivered_ / "fx"));
  for (const auto& f : files) {
    struct stat info {};
    ASSERT_EQ(::lstat((fixture_.installed() / "fx" / f.name).c_str(), &info), 0);
    // The mask drops the file type but keeps the set-id and sticky bits, so a surviving set-id bit
    // fails the comparison.
    EXPECT_EQ(info.st_mode & 07777, f.installed) << f.name;
  }
}

TEST_F(SkillInstallTest, AFailedCopyPutsTheOldSkillBack) {
  SkillFixture::write_skill(fixture_.installed() / "fx", "fx");
  test_support::write_file(fixture_.installed() / "fx" / "keep.txt", "old");
  SkillFixture::write_skill(delivered_ / "fx", "fx");
  // The link itself is what gets refused, so it does not matter whether its target exists.
  fs::create_symlink("/etc/hostname", delivered_ / "fx" / "link");
  const Status result = install(delivered_ / "fx");
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("Refusing linked path"), std::string::npos) << result.error();
  // Only the old copy held keep.txt, so finding it shows that the old folder is back and not a
  // partly copied new one.
  EXPECT_EQ(test_support::read_file(fixture_.installed() / "fx" / "keep.txt"), "old");
  EXPECT_FALSE(fs::exists(fixture_.state()));  // the state is written only after a complete copy
}

TEST_F(SkillInstallTest, RefusalsLeaveEverythingInPlace) {
  SkillFixture::write_skill(fixture_.installed() / "same", "same");
  EXPECT_TRUE(install(fixture_.installed() / "same"));  // already installed: nothing to do
  EXPECT_FALSE(fs::exists(fixture_.state()));

  // The destination takes the source folder's name, here installed/nest, which contains the
  // source. Replacing it would remove the files still to be copied.
  SkillFixture::write_skill(fixture_.installed() / "nest" / "nest", "nest");
  EXPECT_EQ(install(fixture_.installed() / "nest" / "nest").error(),
            "Skill source and destination must not contain each other.");

  // The delivered copy is readable, so this refusal comes from the installed one, whose manifest
  // is not valid text.
  fs::create_directories(fixture_.installed() / "broken");
  test_support::write_file(fixture_.installed() / "broken" / "SKILL.md", "\xff");
  SkillFixture::write_skill(delivered_ / "broken", "broken");
  EXPECT_NE(install(delivered_ / "broken").error().find("failed to read local Skill"), std::string::npos);

  SkillFixture::write_skill(delivered_ / "fresh", "fresh");
  // The fixture creates only the two Skills folders, so the state file's folder has to be made
  // first.
  fs::create_directories(fixture_.state().parent_path());
  test_support::write_file(fixture_.state(), "[");
  EXPECT_FALSE(install(delivered_ / "fresh"));
  // A state file that cannot be parsed fails the whole install, and the new folder must not be
  // left behind without its state being settled.
  EXPECT_FALSE(fs::exists(fixture_.installed() / "fresh"));
}

TEST_F(SkillInstallTest, ASkillInUseIsRefusedWhileOthersInstall) {
  SkillFixture::write_skill(delivered_ / "fx", "fx");
  SkillFixture::write_skill(delivered_ / "gx", "gx");
  {
    // Stands in for another install or removal of "fx" under way. The lock covers that one Skill,
    // which is why "gx" still installs below.
    auto held = fixture_.locks().hold("fx");
    ASSERT_TRUE(held);
    EXPECT_EQ(install(delivered_ / "fx").error(),
              "Skill fx is already being installed or removed; try again once that has finished.");
    EXPECT_FALSE(fs::exists(fixture_.installed() / "fx"));
    EXPECT_TRUE(install(delivered_ / "gx"));
  }
  // The lock was given up at the end of the block, so the same install now goes through.
  EXPECT_TRUE(install(delivered_ / "fx"));
}

// A kill at each step of a Skill update leaves, once recovered, the complete
// old Skill with its state entry or the complete new one without it.
TEST(SkillInstallKill, AKillAtAnyStepLeavesTheOldOrTheNewSkillWhole) {
  // The turning point is the new folder being in place. A kill up to and including that step must
  // recover to the old Skill, and a kill from writing the record onwards to the new one.
  const struct {
    const char* step;
    int occurrence;
    const char* after;
  } cases[] = {
      {"swap: write the intent", 1, "old"},
      {"swap: set the old folder aside", 1, "old"},
      {"swap: put the new folder in place", 1, "old"},
      {"swap: write the record", 1, "new"},
      {"swap: drop the intent", 1, "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    SkillFixture fixture;
    const fs::path delivered = fixture.dir() / "delivered" / "fx";
    SkillFixture::write_skill(fixture.installed() / "fx", "fx", "1");
    SkillFixture::write_skill(delivered, "fx", "2");
    // Every file's content tells which copy it came from, so a folder mixed from both would show
    // up in the check below.
    for (int i = 0; i < 300; ++i) {
      test_support::write_file(fixture.installed() / "fx" / std::to_string(i), "old");
      test_support::write_file(delivered / std::to_string(i), "new");
    }
    // This entry belongs to the old Skill and marks it disabled, which lets the test tell
    // afterwards which side the state is on.
    ASSERT_TRUE(skill_state::save_skill_enabled_state(fixture.state(), Json{{"fx", {{"enabled", false}}}}));
    // Demanding that the kill happened at the named step keeps a case from passing when the step
    // is renamed or not reached and the install simply completes.
    ASSERT_EQ(test_support::killed_at(c.step, c.occurrence,
                                      [&] {
                                        (void)skill_install::install_local_skill_in_root(
                                            fixture.locks(), delivered, fixture.installed(), fixture.state());
                                      }),
              test_support::Killed::AtTheStep);
    ASSERT_TRUE(skill_install::recover_installs(fixture.locks(), fixture.installed(), fixture.state()));
    std::vector<std::string> entries;
    for (const auto& entry : fs::directory_iterator(fixture.installed()))
      entries.push_back(entry.path().filename());
    // Exactly one entry may remain, so a folder set aside or an unfinished new one left in the
    // installed folder fails here.
    EXPECT_EQ(entries, std::vector<std::string>{"fx"});
    for (int i = 0; i < 300; ++i)
      ASSERT_EQ(test_support::read_file(fixture.installed() / "fx" / std::to_string(i)), c.after) << i;
    const bool disabled = !skill_state::skill_enabled(*skill_state::read_state(fixture.state()), "fx");
    // Files and state must agree: old files with the disabled entry, or new files without it, and
    // no mixture.
    EXPECT_EQ(disabled, std::string_view(c.after) == "old");
  }
}

// Backups earlier builds left beside the installed folder while they copied
// over it: one goes only when the installed copy is whole.
TEST(SkillInstallOldBackups, GoOnlyWhenTheInstalledCopyIsWhole) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& installed)> installed;
    bool backup_kept;
  };
  // Only the first case leaves a complete Skill. In the last one the manifest's target is a valid
  // SKILL.md, so being a link is the only thing that makes the copy count as not whole.
  const std::vector<Case> cases{
      {"whole", [](const fs::path& folder) { SkillFixture::write_skill(folder, "fx"); }, false},
      {"missing", [](const fs::path&) {}, true},
      {"without its manifest",
       [](const fs::path& folder) {
         fs::create_directories(folder);
         test_support::write_file(folder / "0", "half");
       },
       true},
      {"with a manifest that is not text",
       [](const fs::path& folder) {
         fs::create_directories(folder);
         test_support::write_file(folder / "SKILL.md", "---\nname: \xff\n---\n");
       },
       true},
      {"with its manifest a link",
       [](const fs::path& folder) {
         SkillFixture::write_skill(folder.parent_path() / "elsewhere", "fx");
         fs::create_directories(folder);
         fs::create_symlink(folder.parent_path() / "elsewhere" / "SKILL.md", folder / "SKILL.md");
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SkillFixture fixture;
    // The backup pattern is a dot, the folder name, ".backup-" and a number. The folder below ends
    // in "soon" instead, so it must be left alone whatever the state of the installed copy.
    const fs::path backup = fixture.installed() / ".fx.backup-1700000000000";
    SkillFixture::write_skill(backup, "fx");
    const fs::path not_a_backup = fixture.installed() / ".fx.backup-soon";
    fs::create_directories(not_a_backup);
    c.installed(fixture.installed() / "fx");
    ASSERT_TRUE(skill_install::recover_installs(fixture.locks(), fixture.installed(), fixture.state()));
    // Kept means kept at its own path: recovery does not move the backup into the place of a
    // missing Skill.
    EXPECT_EQ(fs::exists(backup / "SKILL.md"), c.backup_kept);
    EXPECT_TRUE(fs::exists(not_a_backup));
  }
}

// ------------------------------------------------------------ archives

struct Entry {
  // The only field without a default: {"ok"} alone describes a regular file of one byte.
  std::string path;
  mode_t type = AE_IFREG;
  std::int64_t size = 1;  // declared and written (zeros), files only
  std::string link;       // for links
};

void write_archive(const fs::path& file, const std::vector<Entry>& entries, bool pax = false) {
  archive* writer = archive_write_new();
  archive_write_add_filter_gzip(writer);
  // The format decides how a long name is stored: as a GNU long-name record or as a pax record.
  // The count limits are tested with both.
  pax ? archive_write_set_format_pax_restricted(writer) : archive_write_set_format_gnutar(writer);
  archive_write_open_filename(writer, file.c_str());
  const std::string zeros(1 << 20, '\0');
  for (const Entry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, 0644);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.link.c_str());
    // A hard link is a regular-file entry with a link target, which is why the size and data below
    // also look at the link and not just the type.
    if (!e.link.empty() && e.type == AE_IFREG) archive_entry_set_hardlink(entry, e.link.c_str());
    archive_entry_set_size(entry, e.type == AE_IFREG && e.link.empty() ? e.size : 0);
    archive_write_header(writer, entry);
    // Exactly the declared number of bytes is written, in steps of at most 1 MiB: a file of 16 MiB
    // plus one byte takes sixteen full steps and a last one of a single byte.
    for (std::int64_t left = e.type == AE_IFREG && e.link.empty() ? e.size : 0; left > 0;) {
      const auto step = std::min<std::int64_t>(left, static_cast<std::int64_t>(zeros.size()));
      archive_write_data(writer, zeros.data(), static_cast<std::size_t>(step));
      left -= step;
    }
    archive_entry_free(entry);
  }
  // Closing writes the end of the archive and flushes the gzip stream, so the file is complete
  // only after this.
  archive_write_close(writer);
  archive_write_free(writer);
}

TEST(SkillArchiveTest, BoundaryTable) {
  constexpr std::uint64_t kMiB = 1 << 20;
  const auto many = [](std::size_t count, std::string_view prefix = "f") {
    std::vector<Entry> entries;
    for (std::size_t i = 0; i < count; ++i)
      entries.push_back({fmt::format("{}{}", prefix, i), AE_IFREG, 0});
    return entries;
  };
  const auto files_of = [](std::uint64_t each, int count) {
    std::vector<Entry> entries;
    for (int i = 0; i < count; ++i)
      entries.push_back({fmt::format("f{}", i), AE_IFREG, static_cast<std::int64_t>(each)});
    return entries;
  };
  struct Case {
    std::string_view name;
    std::vector<Entry> entries;
    std::string error;  // empty: accepted
    bool pax = false;
  };
  // Longer than the 100 bytes of a tar header's name field, so each such name needs an extra
  // record in front of its entry.
  const std::string long_name = std::string(200, 'n');
  // 4095 files alone would pass the limit of 4096; with one record each they come to 8190. The pax
  // case works the same way: 2100 files with their records make 4200.
  std::vector<Entry> long_names = many(4095, long_name);  // each carries a long-name record
  // Limits are tested on both sides: 16 MiB is 16777216 bytes and passes while one byte more does
  // not, and four such files make exactly 67108864, so a fifth file of one byte goes over. The
  // links follow an ordinary entry, so one good entry does not get them through, and "./" has no
  // name left once the dot is dropped.
  const Case cases[] = {
      {"4096 entries", many(4096), ""},
      {"4097 entries", many(4097), "VadudOze archive contains more than 4096 entries."},
      {"long-name records count", long_names, "VadudOze archive contains more than 4096 entries."},
      {"pax records count", many(2100, long_name), "VadudOze archive contains more than 4096 entries.", true},
      {"a 16 MiB file", files_of(16 * kMiB, 1), ""},
      {"one byte more", files_of(16 * kMiB + 1, 1),
       "VadudOze archive entry exceeds the 16777216 byte limit."},
      {"64 MiB in all", files_of(16 * kMiB, 4), ""},
      {"one byte more in all",
       [&] {
         auto entries = files_of(16 * kMiB, 4);
         entries.push_back({"last", AE_IFREG, 1});
         return entries;
       }(),
       "VadudOze archive exceeds the 67108864 byte extracted limit."},
      {"parent escape", {{"a/../../x"}}, "archive entry escapes the extraction root: a/../../x"},
      {"dot-dot", {{"../x"}}, "archive entry escapes the extraction root: ../x"},
      {"absolute", {{"/x"}}, "archive entry escapes the extraction root: /x"},
      {"symbolic link",
       {{"ok"}, {"l", AE_IFLNK, 0, "/etc"}},
       "VadudOze archive contains a link or unsupported entry type."},
      {"hard link",
       {{"ok"}, {"h", AE_IFREG, 0, "ok"}},
       "VadudOze archive contains a link or unsupported entry type."},
      {"the current folder itself", {{"./", AE_IFDIR}}, "archive entry path is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test_support::TempDir dir;
    fs::create_directories(dir / "out");
    write_archive(dir / "a.tar.gz", c.entries, c.pax);
    const auto result = skill_install::extract_bounded_skill_archive(dir / "a.tar.gz", dir / "out");
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error();
      // The result is the number of entries unpacked, which matches the list because the accepted
      // cases have short names and so no extra records.
      EXPECT_EQ(*result, c.entries.size());
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

TEST(SkillArchiveTest, UnpacksAndFindsTheSkillFolder) {
  const test_support::TempDir dir;
  fs::create_directories(dir / "out");
  // "./a/./b" must land at a/b. The archive has no entry for the folder "a", so unpacking has to
  // create it.
  write_archive(dir / "a.tar.gz",
                {{"skill/", AE_IFDIR}, {"skill/SKILL.md", AE_IFREG, 4}, {"./a/./b", AE_IFREG, 2}});
  ASSERT_TRUE(skill_install::extract_bounded_skill_archive(dir / "a.tar.gz", dir / "out"));
  EXPECT_EQ(fs::file_size(dir / "out" / "a" / "b"), 2U);
  // The root is the folder holding SKILL.md, either the given folder itself or, as here, one
  // inside it. Folder "a" holds only "b" and so yields nothing.
  EXPECT_EQ(skill_install::find_extracted_skill_root(dir / "out"), dir / "out" / "skill");
  EXPECT_EQ(skill_install::find_extracted_skill_root(dir / "out" / "skill"), dir / "out" / "skill");
  EXPECT_EQ(skill_install::find_extracted_skill_root(dir / "out" / "a"), std::nullopt);
}

}  // namespace
