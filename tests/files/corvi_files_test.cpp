/*
 * Checks that the store's folder helpers refuse to work through symbolic links or paths with a NUL
 * byte. The fixture puts a live link inside a plain folder and a broken link beside it.
 * reject_links is tried on its own first, then mkdir is shown to give the same refusals and to
 * leave no trace on disk when it does.
 */
#include "files/corvi_files.h"

#include <cstring>

#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

class CorviFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "plain" / "sub");
    fs::create_directories(dir_ / "elsewhere");
    fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "plain" / "linked");
    fs::create_symlink(dir_ / "missing-target", dir_ / "dangling");
    test_support::write_file(dir_ / "file.txt", "x");
  }

  const test_support::TempDir dir_{"corvi-files"};
};

TEST_F(CorviFilesTest, RejectLinksNamesTheLinkedComponent) {
  const std::string not_a_directory = std::strerror(ENOTDIR);
  // The first linked component is named, whether it is the last one, has missing names after it or
  // points nowhere. A missing tail without links is accepted. The NUL strings state their length,
  // 8 for "\0/linked", because a plain literal would end at the NUL.
  const std::pair<fs::path, std::string> cases[] = {
      {dir_ / "plain" / "sub", ""},
      {dir_ / "plain" / "new" / "deeper" / "file.json", ""},
      {dir_ / "plain" / "linked", "Refusing linked path: " + (dir_ / "plain" / "linked").string()},
      {dir_ / "plain" / "linked" / "missing" / "file.json",
       "Refusing linked path: " + (dir_ / "plain" / "linked").string()},
      {dir_ / "dangling", "Refusing linked path: " + (dir_ / "dangling").string()},
      {dir_ / "file.txt" / "child", not_a_directory},
      // Cut at the NUL, each would pass as the plain folder before it.
      {fs::path((dir_ / "plain").native() + std::string("\0/linked", 8)),
       "Refusing path: the path holds a NUL byte"},
      {fs::path((dir_ / "plain" / "sub").native() + std::string("\0", 1)),
       "Refusing path: the path holds a NUL byte"},
  };
  for (const auto& [path, expected] : cases) {
    const Status checked = corvi_files::reject_links(path);
    // An empty string stands for success, so accepted and refused paths share one table.
    EXPECT_EQ(checked ? "" : checked.error(), expected) << path;
  }
}

TEST_F(CorviFilesTest, MkdirCreatesChainsButNothingThroughALink) {
  ASSERT_TRUE(corvi_files::mkdir(dir_ / "plain" / "a" / "b"));
  EXPECT_TRUE(fs::is_directory(dir_ / "plain" / "a" / "b"));
  EXPECT_TRUE(corvi_files::mkdir(dir_ / "plain" / "a" / "b")) << "an existing folder is accepted";

  EXPECT_EQ(corvi_files::mkdir(dir_ / "plain" / "linked" / "made").error(),
            "Refusing linked path: " + (dir_ / "plain" / "linked").string());
  // The refusal has to come before any folder is made, so the link's target must still be empty.
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));

  EXPECT_EQ(corvi_files::mkdir(fs::path((dir_ / "plain" / "cut").native() + std::string("\0x", 2))).error(),
            "Refusing path: the path holds a NUL byte");
  // A system call would stop reading at the NUL and create "cut", which is why the path has to be
  // refused before it gets that far.
  EXPECT_FALSE(fs::exists(dir_ / "plain" / "cut"));

  const Status under_file = corvi_files::mkdir(dir_ / "file.txt" / "sub");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error(), std::strerror(ENOTDIR));
}

}  // namespace
