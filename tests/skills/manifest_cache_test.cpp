// The parse of each SKILL.md and each Skill's cached cover, kept between
// passes: a file changed in any way since the last pass is read again, and a
// Skill that went is gone from the next pass.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

#include "skill_fixture.h"
#include "skills/manifest_cache.h"
#include "skills/skill_catalogue.h"

namespace {

namespace fs = std::filesystem;
using skills_test::SkillFixture;

// Passes dated an hour ahead keep what they parse: to them no file is fresh.
manifest_cache::RootPass pass(const fs::path& root) {
  return manifest_cache::RootPass(root, std::chrono::system_clock::now() + std::chrono::hours(1));
}

// No value means that the pass knows no such Skill. A SKILL.md that is found but does not parse
// also gives no value, but fails the test at once, so the two cannot be confused.
std::optional<std::string> summary(manifest_cache::RootPass& pass, const fs::path& dir) {
  auto found = pass.manifest(dir.filename().native());
  if (!found) return std::nullopt;
  EXPECT_TRUE(*found) << found->error();
  return *found ? std::optional((**found)->summary) : std::nullopt;
}

// The folder's name serves as the Skill's id, so a manifest written into a staging folder carries
// that folder's name.
fs::path write(const fs::path& dir, std::string_view summary) {
  return SkillFixture::write_skill(dir, fs::path(dir).filename().string(), "",
                                   fmt::format("summary: {}\n", summary));
}

// Waits until a file written now carries a later change time than `file`, so
// that a change made next can be told apart by its times at all. The probe is
// written beside the file's folder, which keeps its own times.
void after_change_time_of(const fs::path& file) {
  // File systems stamp times in steps, so two writes close together can carry the same change
  // time. The change time is used because, unlike the modification time, a program cannot set it
  // back.
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  // Two levels up from the given path. Creating the probe in the folder under test would alter
  // that folder's own times and hide what the test is about.
  const fs::path probe = file.parent_path().parent_path() / ".probe";
  for (;;) {
    test_support::write_file(probe, "x");
    struct stat now {};
    ASSERT_EQ(::stat(probe.c_str(), &now), 0);
    // Pairs compare seconds first and nanoseconds only when those are equal. The probe is
    // rewritten until its stamp is strictly later.
    if (std::pair(now.st_ctim.tv_sec, now.st_ctim.tv_nsec) >
        std::pair(before.st_ctim.tv_sec, before.st_ctim.tv_nsec))
      break;
  }
  fs::remove(probe);
}

// Each case changes one Skill between two passes and leaves its neighbour alone, which must read
// the same both times.
TEST(ManifestCacheTest, AChangeSinceTheLastPassIsSeenAndAGoneSkillIsGone) {
  struct Case {
    std::string_view name;
    std::function<void(const fs::path& dir)> change;
    std::optional<std::string> seen;
  };
  const Case cases[] = {
      {"rewritten longer", [](const fs::path& dir) { write(dir, "second version"); }, "second version"},
      {"rewritten to the same size with its old modification time",
       [](const fs::path& dir) {
         // "aaaa" and "bbbb" have the same length and the old modification time is put back, so
         // neither size nor modification time gives the change away. Setting the time itself moves
         // the change time forward, which still does.
         const auto modified = fs::last_write_time(dir / "SKILL.md");
         write(dir, "bbbb");
         fs::last_write_time(dir / "SKILL.md", modified);
       },
       "bbbb"},
      {"replaced by a file renamed over it",
       [](const fs::path& dir) {
         // The rename puts a different file under the old name, where the earlier case rewrote the
         // same file.
         write(dir.parent_path() / "staged", "cccc");
         fs::rename(dir.parent_path() / "staged" / "SKILL.md", dir / "SKILL.md");
       },
       "cccc"},
      {"SKILL.md deleted", [](const fs::path& dir) { fs::remove(dir / "SKILL.md"); }, std::nullopt},
      {"folder deleted", [](const fs::path& dir) { fs::remove_all(dir); }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SkillFixture fixture;
    const fs::path root = fixture.installed();
    const fs::path dir = write(root / "changing", "aaaa");
    const fs::path still = write(root / "still", "kept");
    {
      // The first pass lives only within this block, so it is over before the change is made and
      // the second pass starts from what it left behind.
      auto first = pass(root);
      EXPECT_EQ(summary(first, dir), "aaaa");
      EXPECT_EQ(summary(first, still), "kept");
    }
    after_change_time_of(dir / "SKILL.md");
    c.change(dir);
    auto second = pass(root);
    EXPECT_EQ(summary(second, dir), c.seen);
    EXPECT_EQ(summary(second, still), "kept");
  }
}

TEST(ManifestCacheTest, ACoverChangedSinceTheLastPassIsSeen) {
  // Builds the expected data URL from base64 text. The one-byte covers encode as P to UA==, Q to
  // UQ== and G to Rw==.
  const auto png = [](std::string_view bytes) { return fmt::format("data:image/png;base64,{}", bytes); };
  struct Case {
    std::string_view name;
    std::vector<std::pair<std::string_view, std::string_view>> before;  // cover kind, bytes
    std::function<void(const fs::path& dir)> change;
    std::optional<std::string> seen;
  };
  const Case cases[] = {
      {"cover added",
       {},
       [](const fs::path& dir) { test_support::write_file(dir / ".corvi-vadudoze-cover.png", "P"); },
       png("UA==")},
      {"cover removed",
       {{"png", "P"}},
       [](const fs::path& dir) { fs::remove(dir / ".corvi-vadudoze-cover.png"); },
       std::nullopt},
      {"written over in place to the same size with its old modification time",
       {{"png", "P"}},
       [](const fs::path& dir) {
         // Writing over an existing file leaves the folder's times alone, and the size and
         // modification time match too. What differs is the file's own change time, so looking at
         // the folder is not enough.
         const fs::path file = dir / ".corvi-vadudoze-cover.png";
         const auto modified = fs::last_write_time(file);
         test_support::write_file(file, "Q");
         fs::last_write_time(file, modified);
       },
       png("UQ==")},
      {"replaced by a file renamed over it",
       {{"png", "P"}},
       [](const fs::path& dir) {
         test_support::write_file(dir.parent_path() / "staged.png", "Q");
         fs::rename(dir.parent_path() / "staged.png", dir / ".corvi-vadudoze-cover.png");
       },
       png("UQ==")},
      {"swapped for a link",
       {{"png", "P"}},
       [](const fs::path& dir) {
         // A link is not accepted as a cover even though its target holds valid bytes, so the
         // answer is no cover and not Q.
         test_support::write_file(dir.parent_path() / "elsewhere.png", "Q");
         fs::remove(dir / ".corvi-vadudoze-cover.png");
         fs::create_symlink(dir.parent_path() / "elsewhere.png", dir / ".corvi-vadudoze-cover.png");
       },
       std::nullopt},
      {"a png added beside the jpg",
       {{"jpg", "J"}},
       [](const fs::path& dir) { test_support::write_file(dir / ".corvi-vadudoze-cover.png", "P"); },
       png("UA==")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SkillFixture fixture;
    const fs::path dir = write(fixture.installed() / "changing", "aaaa");
    const fs::path still = write(fixture.installed() / "still", "kept");
    // The neighbour has a cover of its own, so the count of looks below can show that it was
    // answered from what was kept.
    test_support::write_file(still / ".corvi-vadudoze-cover.gif", "G");
    for (const auto& [kind, bytes] : c.before)
      test_support::write_file(dir / fmt::format(".corvi-vadudoze-cover.{}", kind), bytes);
    int looks = 0;
    // Wraps the real search and counts its calls, which tells an answer that was kept from one
    // that was looked up again.
    const auto look = [&](const fs::path& folder) {
      ++looks;
      return skill_catalogue::look_for_cover(folder);
    };
    const auto cover_pass = [] {
      return manifest_cache::CoverPass(std::chrono::system_clock::now() + std::chrono::hours(1));
    };
    std::optional<std::string> first;
    {
      auto pass = cover_pass();
      first = pass.cover(dir, look);
      EXPECT_EQ(pass.cover(still, look), "data:image/gif;base64,Rw==");
    }
    after_change_time_of(dir);  // no later than the folder's last change
    c.change(dir);
    // The first pass has already looked into both folders; the count restarts so that it covers
    // only what follows the change.
    looks = 0;
    {
      auto pass = cover_pass();
      EXPECT_EQ(pass.cover(dir, look), c.seen);
      EXPECT_EQ(pass.cover(still, look), "data:image/gif;base64,Rw==");
    }
    EXPECT_EQ(looks, 1);  // the unchanged folder is not looked into again
    // A third pass with nothing changed must not look again. This includes the cases that end
    // without a cover: having found none is remembered as well.
    auto again = cover_pass();
    EXPECT_EQ(again.cover(dir, look), c.seen);
    EXPECT_EQ(looks, 1);
    // Guards the cases themselves: if the change made no difference to the answer, a stale one
    // would have passed above.
    EXPECT_NE(first, c.seen);
  }
}

}  // namespace
