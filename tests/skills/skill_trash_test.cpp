// Deleting installed Skills into the trash, listing it, and removing for good.
#include <gtest/gtest.h>

#include "skill_fixture.h"
#include "skills/skill_state.h"
#include "skills/skill_trash.h"

namespace {

namespace fs = std::filesystem;
using skills_test::SkillFixture;

// Both helpers work on the fixture's installed folder and state file, so a test can delete a Skill
// and then see the result through the listing.
class SkillTrashTest : public ::testing::Test {
 protected:
  Result<Json> remove(const std::string& id) {
    return skill_trash::delete_local_skill(fixture_.locks(), fixture_.installed(), fixture_.state(), id);
  }
  // ASSERT macros need a void function, so a failed listing is recorded with EXPECT and a null
  // Json is returned in its place.
  Json list() {
    auto listed = skill_trash::list_trashed_skills(fixture_.installed(), fixture_.state());
    EXPECT_TRUE(listed) << listed.error();
    return listed ? *listed : Json();
  }
  SkillFixture fixture_;
  // Built from fixture_, so it must stay declared after it: members are initialised in declaration
  // order.
  const fs::path trash_ = fixture_.installed() / ".Trash";
};

// The first deletion takes the name fx in the trash. The second finds it occupied and gets a name
// starting with "fx-", so neither copy overwrites the other.
TEST_F(SkillTrashTest, DeleteTwiceListsBothNewestFirstAndDropsTheStateEntry) {
  SkillFixture::write_skill(fixture_.installed() / "fx", "fx", "", "displayName: Effects\n");
  ASSERT_TRUE(skill_state::save_skill_enabled_state(fixture_.state(), Json{{"fx", {{"enabled", false}}}}));
  auto first = remove("fx");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["ok"], true);
  // The entry saved above was the only one, so dropping it leaves an empty object.
  EXPECT_EQ(*skill_state::read_state(fixture_.state()), Json::object());
  SkillFixture::write_skill(fixture_.installed() / "fx", "fx", "", "displayName: Effects\n");
  ASSERT_TRUE(remove("fx"));

  const Json skills = list()["skills"];
  ASSERT_EQ(skills.size(), 2U);
  EXPECT_TRUE(skills[0]["id"].get<std::string>().starts_with("fx-"));
  EXPECT_EQ(skills[1]["id"], "fx");
  EXPECT_EQ(skills[1]["displayName"], "Effects");
  // The comparison allows equality because two deletions in quick succession may carry the same
  // time.
  EXPECT_GE(skills[0]["deletedAt"].get<std::string>(), skills[1]["deletedAt"].get<std::string>());
  EXPECT_FALSE(fs::exists(fixture_.installed() / "fx"));
}

// A link planted in the Skill folder under the trash note's name is replaced
// by the note, never written through.
TEST_F(SkillTrashTest, TheTrashNoteNeverFollowsALink) {
  SkillFixture::write_skill(fixture_.installed() / "fx", "fx");
  const fs::path victim = fixture_.dir() / "victim";
  test_support::write_file(victim, "mine");
  fs::create_symlink(victim, fixture_.installed() / "fx" / ".corvi-deleted.json");
  ASSERT_TRUE(remove("fx"));
  // Had the note been written through the link, this text would have been replaced.
  EXPECT_EQ(test_support::read_file(victim), "mine");
  EXPECT_FALSE(fs::is_symlink(trash_ / "fx" / ".corvi-deleted.json"));
  // A string here shows that the note was really written; a trashed folder without one lists null,
  // as the broken Skill below does.
  EXPECT_TRUE(list()["skills"][0]["deletedAt"].is_string());
}

// Deletion looks in the installed folder, so a built-in Skill counts as not found. For permanent
// removal, names that would step out of the trash or into a subfolder get the same answer as a
// missing one.
TEST_F(SkillTrashTest, RefusesWhatIsNotAnInstalledSkill) {
  SkillFixture::write_skill(fixture_.builtin() / "built", "built");
  EXPECT_EQ(remove("built").error(), "Skill built was not found.");
  for (const char* name : {".", "..", "a/b", "missing"}) {
    auto refused = skill_trash::permanently_delete_trashed_skill(fixture_.installed(), name);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), fmt::format("trashed Skill {} was not found.", name));
  }
}

// The folder has a SKILL.md that is not UTF-8 and no trash note, yet it must still be listed so
// that it can be removed. The loose note.txt is not a folder and is neither listed nor touched.
TEST_F(SkillTrashTest, ABrokenTrashedSkillIsListedAndRemovable) {
  fs::create_directories(trash_ / "broken");
  test_support::write_file(trash_ / "broken" / "SKILL.md", "\xff");
  test_support::write_file(trash_ / "note.txt", "x");
  // Getting the captured text also ends the capture, so the two calls must stay paired around the
  // listing.
  testing::internal::CaptureStderr();
  const Json skills = list()["skills"];
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(skills.size(), 1U);
  EXPECT_EQ(skills[0]["deletedAt"], nullptr);
  auto removed = skill_trash::permanently_delete_trashed_skill(fixture_.installed(), "broken");
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_FALSE(fs::exists(trash_ / "broken"));
  EXPECT_TRUE(fs::exists(trash_ / "note.txt"));
}

TEST_F(SkillTrashTest, EmptyingRemovesFoldersAndStopsAtALinkLeavingTheTrash) {
  fs::create_directories(trash_ / "a");
  fs::create_directories(trash_ / "b");
  test_support::write_file(trash_ / "file", "x");
  // The count covers the folders a and b; the loose file is not counted and stays.
  EXPECT_EQ(*skill_trash::empty_skill_trash(fixture_.installed()), (Json{{"deleted", 2}, {"ok", true}}));
  EXPECT_TRUE(fs::exists(trash_ / "file"));

  fs::create_directories(fixture_.dir() / "outside");
  // The link sits in the trash but resolves outside it, so emptying stops with an error instead of
  // deleting what it points to.
  fs::create_directory_symlink(fixture_.dir() / "outside", trash_ / "escape");
  auto refused = skill_trash::empty_skill_trash(fixture_.installed());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "refusing trashed Skill outside the allowed root.");
  EXPECT_TRUE(fs::exists(fixture_.dir() / "outside"));
}

}  // namespace
