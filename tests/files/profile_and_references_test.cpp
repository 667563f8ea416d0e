/*
 * Tests how CorviFiles stores two JSON files in an account's folder: the user profile and the list
 * of recent references. Each test writes through the class or plants a file directly, then
 * compares both the returned value and the bytes on disk. The two files treat bad content
 * differently: an unreadable profile is renamed aside so that work can go on, while a reference
 * list that breaks its bounds is refused and the stored one stays. Size limits are tested at the
 * exact limit and one past it.
 */
#include <gtest/gtest.h>

#include "files/corvi_files.h"
#include "files/user_profile.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

namespace {

class ProfileAndReferencesTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(account_); }

  const test_support::TempDir dir_{"corvi-profile"};
  // Members are initialised in the order they are declared: root_ needs dir_, account_ needs
  // root_, and files_ needs the first two. Reordering them would use paths before they exist.
  const fs::path root_ = dir_ / ".corvi-files";
  const fs::path account_ = root_ / "accounts" / "acc";
  corvi_files::CorviFiles files_{root_, dir_ / "data", dir_ / "bridge", "unsaved-1-1"};
};

TEST_F(ProfileAndReferencesTest, StoredProfilesReadAsTextOrAreRefused) {
  // The text limit counts UTF-16 units, not bytes or characters. Each emoji takes two, so 1000 of
  // them make exactly 2000 and pass; one "x" more makes 2001 and is refused.
  std::string emoji;
  for (int i = 0; i < 1000; ++i)
    emoji += "😀";
  // The wrapper {"text":""} takes 11 bytes, so the last two files are exactly 65,536 and 65,537
  // bytes. The first is within the file limit and fails on its text length; the second is stopped
  // by its size.
  const std::pair<std::string, std::string> cases[] = {
      {"", R"({"text":""})"},  // no file
      {"{}", R"({"text":""})"},
      {R"({"schemaVersion":1,"confirmed":{}})", R"({"text":""})"},
      {R"({"schemaVersion":1.0,"confirmed":{}})", "Invalid user profile"},
      {R"({"schemaVersion":1,"text":""})", "Invalid user profile"},
      {R"({"text":")" + emoji + R"("})", R"({"text":")" + emoji + R"("})"},
      {R"({"text":")" + emoji + R"(x"})", "Invalid user profile"},
      {R"({"text":1})", "Invalid user profile"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {R"({"text":")" + std::string(65536 - 11, 'a') + R"("})", "Invalid user profile"},
      {R"({"text":")" + std::string(65537 - 11, 'a') + R"("})", "User profile exceeds 64 KiB"},
  };
  for (const auto& [stored, expected] : cases) {
    // The previous case may have left a damaged copy behind, which would upset the count of kept
    // files below.
    for (const auto& entry : fs::directory_iterator(account_))
      fs::remove(entry.path());
    if (!stored.empty()) write_file(account_ / "profile.json", stored);
    const auto profile = files_.read_profile("acc");
    // An oversized file is an error too, but it is not reported as set aside, so it is compared
    // directly like a readable profile.
    if (expected.starts_with('{') || expected.starts_with("User profile exceeds")) {
      EXPECT_EQ(profile ? profile->dump() : profile.error(), expected) << stored.substr(0, 60);
      continue;
    }
    // A profile that cannot be read is kept aside, reported once, and the next read starts empty.
    ASSERT_FALSE(profile) << stored.substr(0, 60);
    EXPECT_TRUE(
        profile.error().starts_with("profile_set_aside: profile.json could not be read (" + expected + ")"))
        << profile.error();
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(account_))
      kept.push_back(entry.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(kept[0].filename().string().starts_with("profile.json.damaged-"));
    EXPECT_EQ(read_file(kept[0]), stored);
    // A failed read becomes the text "unreadable" here, so it shows as a mismatch instead of
    // dereferencing an error.
    EXPECT_EQ(files_.read_profile("acc").value_or(Json("unreadable")).dump(), R"({"text":""})");
  }
}

TEST_F(ProfileAndReferencesTest, AProfileWriteChecksWhatItWasBasedOn) {
  // An empty string as the base matches a profile that does not exist yet. std::nullopt, used
  // further down, skips the comparison and writes whatever is stored.
  const auto first = files_.write_profile_expected("acc", "likes teal", std::string());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(read_file(account_ / "profile.json"), "{\n  \"text\": \"likes teal\"\n}");
  EXPECT_EQ(fs::status(account_ / "profile.json").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);

  EXPECT_EQ(files_.write_profile_expected("acc", "other", std::string("stale")).error(),
            "Profile changed; reload before saving");
  EXPECT_EQ((*files_.read_profile("acc"))["text"], "likes teal");
  EXPECT_TRUE(files_.write_profile_expected("acc", "forced", std::nullopt));
  EXPECT_EQ(files_.write_profile_expected("acc", std::string(2001, 'x'), std::nullopt).error(),
            "Invalid user profile");

  // A damaged profile is kept aside, not overwritten, and the new one written.
  write_file(account_ / "profile.json", "not json");
  EXPECT_TRUE(files_.write_profile_expected("acc", "x", std::nullopt));
  EXPECT_EQ((*files_.read_profile("acc"))["text"], "x");
  // Counts only copies that still hold the original bytes, so an empty or altered copy would not
  // pass.
  std::size_t kept = 0;
  for (const auto& entry : fs::directory_iterator(account_))
    if (entry.path().filename().string().starts_with("profile.json.damaged-"))
      kept += read_file(entry.path()) == "not json" ? 1 : 0;
  EXPECT_EQ(kept, 1u);
  EXPECT_EQ(files_.write_profile_expected("a/b", "x", std::nullopt).error(),
            "accountId contains an unsafe path segment.");
}

TEST_F(ProfileAndReferencesTest, RecentReferencesAreKeptAsGivenWithinTheirBounds) {
  EXPECT_EQ(files_.read_recent_refs("acc")->size(), 0u);
  ASSERT_TRUE(files_.write_recent_refs("acc", {}));
  EXPECT_EQ(read_file(account_ / "recent-refs.json"), "[]");

  // 20 objects of exactly 128 KiB in compact form: [{"k":"…"},…]
  const std::size_t per = (131072 - 2 - 19) / 20 - 8;
  std::vector<Json> full(20, Json{{"k", std::string(per, 'v')}});
  full.back()["k"] = std::string(per + (131072 - 2 - 19) % 20, 'v');
  // The extra member ,"z":1 adds 6 bytes, so the value gives up 6 and the total stays the same.
  // Passing "z" first lets the stored text show the sorting.
  full[0] = Json{{"z", 1}, {"a", std::string(per - 6, 'v')}};
  ASSERT_EQ(json_policy::canonical(Json(full)).size(), 131072u);
  ASSERT_TRUE(files_.write_recent_refs("acc", full));
  const std::string stored = read_file(account_ / "recent-refs.json");
  EXPECT_TRUE(stored.starts_with(R"([{"a":)")) << "members in key order";

  const std::string refused = "Expected at most 20 reference objects within 128 KiB";
  auto longer = full;
  longer.back()["k"] = longer.back()["k"].get<std::string>() + "v";
  auto more = full;
  more.push_back(Json::object());
  EXPECT_EQ(files_.write_recent_refs("acc", longer).error(), refused);
  EXPECT_EQ(files_.write_recent_refs("acc", more).error(), refused);
  // One entry that is not an object refuses the whole list; the valid one beside it is not stored
  // either.
  EXPECT_EQ(files_.write_recent_refs("acc", {Json::object(), Json("text")}).error(), refused);
  EXPECT_EQ(read_file(account_ / "recent-refs.json"), stored);

  // Valid JSON, but not an array, so reading fails. The write that follows still succeeds, because
  // it replaces the list without needing the old one.
  write_file(account_ / "recent-refs.json", "{}");
  EXPECT_FALSE(files_.read_recent_refs("acc"));
  ASSERT_TRUE(files_.write_recent_refs("acc", {Json{{"id", 1}}, Json{{"id", 1}}}));
  EXPECT_EQ(Json(*files_.read_recent_refs("acc")).dump(), R"([{"id":1},{"id":1}])");
}

}  // namespace
