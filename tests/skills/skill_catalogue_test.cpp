// The catalogue over fixture trees: which copy of a Skill wins, the enabled
// state, broken Skills, images and file paths kept inside the Skill folder.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include <fmt/ranges.h>

#include "skill_fixture.h"
#include "skills/skill_catalogue.h"
#include "skills/skill_state.h"

namespace {

namespace fs = std::filesystem;
using skill_catalogue::SkillRoots;
using skills_test::SkillFixture;

// Runs the catalogue over real folder trees. A test writes Skills into the built-in and installed
// folders of a SkillFixture, passes both roots and a state object to the listing, and checks the
// JSON that comes back. Path resolving and the state file are tested by direct calls, without a
// listing. gtest builds a new fixture object for each test, so folders, state file and locks are
// never shared between tests, while cases looped inside one test do share them unless they make
// their own.
class SkillCatalogueTest : public ::testing::Test {
 protected:
  // Filled by position: built-in first, installed second. Both are paths, so swapping them would
  // turn the expected "bundled" and "local" sources round.
  SkillRoots roots() const { return {fixture_.builtin(), fixture_.installed()}; }
  // A gtest ASSERT cannot be used in a function that returns a value, so a failed listing is
  // recorded with EXPECT and a null Json goes back to the caller.
  Json listing(const Json& state = Json::object()) const {
    auto listed = skill_catalogue::list_local_skills(roots(), state);
    EXPECT_TRUE(listed) << listed.error();
    return listed ? *listed : Json();
  }
  SkillFixture fixture_;
};

TEST_F(SkillCatalogueTest, DuplicatesResolveByVersionThenSource) {
  struct Case {
    std::string_view name;
    std::string_view builtin_version, installed_version;
    Json state;
    std::string_view source, version;
  };
  // Versions compare part by part as numbers: 1.10 beats 1.9 because 10 is more than 9, though as
  // text it would sort lower. In the 1.2.0 case the built-in copy has to be strictly higher, since
  // a tie goes to the installed one. In the last case the state's 1.0.0 is reported even though
  // the built-in copy says 2.0.0.
  const Case cases[] = {
      {"equal versions: the installed copy", "", "", Json::object(), "local", ""},
      {"higher installed version", "1.9", "1.10", Json::object(), "local", "1.10"},
      {"higher built-in version", "2.0", "1.0", Json::object(), "bundled", "2.0"},
      {"1.2.0 beats 1.2", "1.2.0", "1.2", Json::object(), "bundled", "1.2.0"},
      {"recorded version overrides both", "2.0.0", "",
       Json{{"dup", {{"enabled", true}, {"version", "1.0.0"}}}}, "vadudoze", "1.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share the same two folders, so both manifests are written anew with this case's
    // versions before listing.
    SkillFixture::write_skill(fixture_.builtin() / "dup", "dup", c.builtin_version);
    SkillFixture::write_skill(fixture_.installed() / "dup", "dup", c.installed_version);
    // Taken by value: the listing is a temporary that is gone after this statement, and a
    // reference into it would dangle.
    const Json skills = listing(c.state)["skills"];
    ASSERT_EQ(skills.size(), 1U);
    EXPECT_EQ(skills[0]["source"], c.source);
    // A Skill without a version is listed with null, not with an empty string.
    EXPECT_EQ(skills[0]["version"], c.version.empty() ? Json(nullptr) : Json(c.version));
  }
}

TEST_F(SkillCatalogueTest, DisabledIdsLeaveTheEnabledListWhicheverCopyWon) {
  SkillFixture::write_skill(fixture_.builtin() / "off", "off");
  SkillFixture::write_skill(fixture_.installed() / "off", "off");
  SkillFixture::write_skill(fixture_.builtin() / "on", "on");
  const Json state{{"off", {{"enabled", false}}}, {"on", {{"enabled", "no"}}}};
  const Json skills = listing(state)["skills"];
  // The full listing keeps disabled Skills and only marks them. It is in name order, so "off" is
  // at index 0 and "on" at index 1.
  ASSERT_EQ(skills.size(), 2U);
  EXPECT_EQ(skills[0]["enabled"], false);
  EXPECT_EQ(skills[1]["enabled"], true);  // a non-boolean counts as enabled
  auto enabled = skill_catalogue::enabled_local_skills(roots(), state);
  ASSERT_TRUE(enabled);
  ASSERT_EQ(enabled->size(), 1U);
  // The lookup ignores surrounding blanks and letter case, so "  ON " finds "on"; an id outside
  // the given list yields a null pointer, as the next check shows.
  EXPECT_EQ(skill_catalogue::find_local_skill(*enabled, "  ON ")->id, "on");
  EXPECT_EQ(skill_catalogue::find_local_skill(*enabled, "off"), nullptr);
}

// Each listing hands out what its own pass found; what the last one kept
// never shows in place of a change.
TEST_F(SkillCatalogueTest, EachListingShowsEveryChangeSinceTheLast) {
  struct Case {
    std::string_view name;
    std::function<void(const SkillFixture&)> change;
    Json state;
    std::string_view seen;  // id:source:summary of each Skill, by name
  };
  // Every case starts from "a" built in at version 1 and "b" installed without a version. Version
  // 2 of "a" in the installed folder therefore wins and brings its own summary, while a version
  // recorded in the state changes only the source of "b": its summary still comes from the
  // SKILL.md on disk.
  const Case cases[] = {
      {"nothing changed", [](const SkillFixture&) {}, Json::object(), "a:bundled:A b:local:B"},
      {"a Skill installed",
       [](const SkillFixture& f) { SkillFixture::write_skill(f.installed() / "c", "c", "", "summary: C\n"); },
       Json::object(), "a:bundled:A b:local:B c:local:C"},
      {"a Skill removed", [](const SkillFixture& f) { fs::remove_all(f.installed() / "b"); }, Json::object(),
       "a:bundled:A"},
      {"a SKILL.md rewritten",
       [](const SkillFixture& f) {
         SkillFixture::write_skill(f.installed() / "b", "b", "", "summary: B2\n");
       },
       Json::object(), "a:bundled:A b:local:B2"},
      {"a newer copy installed over a built-in one",
       [](const SkillFixture& f) {
         SkillFixture::write_skill(f.installed() / "a", "a", "2", "summary: A2\n");
       },
       Json::object(), "a:local:A2 b:local:B"},
      {"the state records an install", [](const SkillFixture&) {}, Json{{"b", {{"version", "3"}}}},
       "a:bundled:A b:vadudoze:B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A tree of its own for each case, because a removed or rewritten Skill would otherwise carry
    // over into the next one.
    const SkillFixture fixture;
    SkillFixture::write_skill(fixture.builtin() / "a", "a", "1", "summary: A\n");
    SkillFixture::write_skill(fixture.installed() / "b", "b", "", "summary: B\n");
    const SkillRoots both{fixture.builtin(), fixture.installed()};
    // This first listing gives the catalogue something to keep. Without it the second listing
    // could not show anything out of date and the cases would prove nothing.
    ASSERT_TRUE(skill_catalogue::list_local_skills(both, Json::object()));
    c.change(fixture);
    auto listed = skill_catalogue::list_local_skills(both, c.state);
    ASSERT_TRUE(listed) << listed.error();
    std::vector<std::string> seen;
    for (const Json& skill : (*listed)["skills"])
      seen.push_back(fmt::format("{}:{}:{}", skill["id"].get<std::string>(),
                                 skill["source"].get<std::string>(), skill["summary"].get<std::string>()));
    EXPECT_EQ(fmt::format("{}", fmt::join(seen, " ")), c.seen);
  }
}

TEST_F(SkillCatalogueTest, AnUnreadableSkillIsSkippedNotFatal) {
  SkillFixture::write_skill(fixture_.installed() / "good", "good");
  fs::create_directories(fixture_.installed() / "bad");
  // The byte 0xFF never occurs in valid UTF-8, so this manifest cannot be read as text.
  test_support::write_file(fixture_.installed() / "bad" / "SKILL.md", "---\nname: \xff\n---\n");
  // Neither a hidden folder without a manifest nor a plain file may turn up as a Skill.
  fs::create_directories(fixture_.installed() / ".hidden");
  test_support::write_file(fixture_.installed() / "plain-file", "x");
  // Capture stays open only around the listing, so that gtest's own messages are not swallowed.
  testing::internal::CaptureStderr();
  const Json skills = listing()["skills"];
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(skills.size(), 1U);
  EXPECT_EQ(skills[0]["id"], "good");
  EXPECT_NE(err.find("bad"), std::string::npos) << err;
}

TEST_F(SkillCatalogueTest, ImagesStayInsideTheSkillFolder) {
  const fs::path outside = fixture_.dir() / "secret.png";
  test_support::write_file(outside, "outside");
  // Of the four examples one survives: "../secret.png" leaves the folder, "./assets/a.gif" is the
  // first entry again once its "./" is dropped, and missing.png does not exist.
  const fs::path skill = SkillFixture::write_skill(fixture_.installed() / "img", "img", "",
                                                   "cover: assets/link.png\npreview:\n  examples:\n    - "
                                                   "assets/a.gif\n    - ../secret.png\n    - ./assets/a.gif\n"
                                                   "    - assets/missing.png\n");
  fs::create_directories(skill / "assets");
  test_support::write_file(skill / "assets" / "a.gif", "GIF");
  fs::create_symlink(outside, skill / "assets" / "link.png");
  Json manifest = listing()["skills"][0];
  EXPECT_EQ(manifest["previewCover"], nullptr);  // the link leaves the folder
  ASSERT_EQ(manifest["previewExamples"].size(), 1U);
  // The file's three bytes "GIF" encode to exactly "R0lG", without padding.
  EXPECT_EQ(manifest["previewExamples"][0], (Json{{"path", "assets/a.gif"},
                                                  {"dataUrl", "data:image/gif;base64,R0lG"},
                                                  {"mimeType", "image/gif"},
                                                  {"animated", true}}));

  // A cached cover that is a link is ignored; a real one wins over the declared cover.
  fs::create_symlink(outside, skill / ".corvi-vadudoze-cover.png");
  EXPECT_EQ(listing()["skills"][0]["previewCover"], nullptr);
  // The .png link is still in place, so the .jpg has to be found in spite of it.
  test_support::write_file(skill / ".corvi-vadudoze-cover.jpg", "J");
  EXPECT_EQ(listing()["skills"][0]["previewCover"], "data:image/jpeg;base64,Sg==");
}

TEST_F(SkillCatalogueTest, FilePathsResolveOnlyInsideTheThreeFolders) {
  const fs::path skill = SkillFixture::write_skill(fixture_.installed() / "run", "run");
  fs::create_directories(skill / "scripts");
  test_support::write_file(skill / "scripts" / "a.jsx", "x");
  fs::create_directories(fixture_.dir() / "elsewhere");
  test_support::write_file(fixture_.dir() / "elsewhere" / "x.jsx", "x");
  // A link to a folder: paths through it look as if they were inside scripts/, and only following
  // the link shows that they are not.
  fs::create_symlink(fixture_.dir() / "elsewhere", skill / "scripts" / "out");
  auto manifest = skill_manifest::parse_local_skill(skill);
  ASSERT_TRUE(manifest);
  // The result is a pair: the full path on disk, and the relative path with the leading blank and
  // "./" removed.
  auto resolved = skill_catalogue::resolve_local_skill_file_path(*manifest, " ./scripts/a.jsx");
  ASSERT_TRUE(resolved) << resolved.error();
  EXPECT_EQ(resolved->first, skill / "scripts" / "a.jsx");
  EXPECT_EQ(resolved->second, "scripts/a.jsx");
  // The paths fail for different reasons. "scripts/../SKILL.md" names a file that exists inside
  // the Skill and is still refused for its "..", and "scripts" passes the folder check but is
  // itself a folder.
  const std::pair<std::string_view, std::string_view> refusals[] = {
      {"", "missing Skill file path"},
      {"scripts/../SKILL.md", "Skill file path must be relative and stay inside the Skill package"},
      {"/etc/passwd", "Skill file path must be relative and stay inside the Skill package"},
      {"other/a.jsx", "Skill file path must be under references/, scripts/, or assets/"},
      {"scripts/out/x.jsx", "Skill file path escaped the Skill package"},
      {"scripts", "Skill file 'scripts' is not a file"},
  };
  for (const auto& [path, error] : refusals) {
    SCOPED_TRACE(path);
    auto refused = skill_catalogue::resolve_local_skill_file_path(*manifest, path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), error);
  }
}

TEST_F(SkillCatalogueTest, StateWritersLoseNoUpdateAndNeverReplaceAMalformedFile) {
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    // The index is copied because the loop changes it while the thread runs; the rest is captured
    // by reference and outlives the threads, which are joined below.
    writers.emplace_back([&, i] {
      for (int j = 0; j < 10; ++j) {
        auto written = skill_state::update(fixture_.locks(), fixture_.state(), [&](Json& state) {
          skill_state::set_skill_enabled_state(state, fmt::format("s{}-{}", i, j), false, std::nullopt);
        });
        EXPECT_TRUE(written) << written.error();
      }
    });
  }
  for (auto& writer : writers)
    writer.join();
  auto state = skill_state::read_state(fixture_.state());
  ASSERT_TRUE(state);
  // Eight writers with ten ids each, s0-0 to s7-9, make 80 distinct entries. If two updates had
  // read the same old state, one would have overwritten the other's entry and the count would be
  // lower.
  EXPECT_EQ(state->size(), 80U);

  // A malformed file is never written over: it is kept aside, the write
  // fails once with the report, and every Skill counts as off until turned
  // on, so that none the user turned off comes back on.
  test_support::write_file(fixture_.state(), "{not json");
  // The change does nothing, so the failure can only come from the file itself.
  const Status refused = skill_state::update(fixture_.locks(), fixture_.state(), [](Json&) {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().find("skill_state_set_aside: ") != std::string::npos) << refused.error();
  std::vector<fs::path> kept;
  for (const auto& entry : fs::directory_iterator(fixture_.state().parent_path()))
    if (entry.path().filename().string().starts_with("skill-state.json.damaged-"))
      kept.push_back(entry.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(test_support::read_file(kept[0]), "{not json");
  const Json off = skill_state::load_skill_enabled_state(fixture_.state());
  EXPECT_FALSE(skill_state::skill_enabled(off, "s0-0"));
  // An id without an entry normally counts as enabled; after a damaged file it must count as off.
  EXPECT_FALSE(skill_state::skill_enabled(off, "never-seen"));
  ASSERT_TRUE(skill_state::update(fixture_.locks(), fixture_.state(), [](Json& state) {
    skill_state::set_skill_enabled_state(state, "s0-0", true, std::nullopt);
  }));
  const Json turned_on = *skill_state::read_state(fixture_.state());
  EXPECT_TRUE(skill_state::skill_enabled(turned_on, "s0-0"));
  // Turning one Skill on must not end the rule for the others.
  EXPECT_FALSE(skill_state::skill_enabled(turned_on, "s0-1"));
}

}  // namespace
