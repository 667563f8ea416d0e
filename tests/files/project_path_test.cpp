/*
 * Runs a table of path texts through project_path, which answers with a normal form or a refusal
 * text, then checks how CorviFiles turns such a path into a cache folder. The folder name is the
 * SHA-256 of the path, or of the unsaved key while no project is given, so the spelling of a path
 * decides which cache is found. The closing steps call select_project in an order that matters,
 * because the key depends on what was selected before.
 */
#include "files/project_path.h"

#include <gtest/gtest.h>

#include "common/crypto.h"
#include "files/corvi_files.h"

namespace {

TEST(ProjectPath, AcceptsAbsoluteProjectFilesInTheirNormalForm) {
  const std::string refused = "Expected an absolute .aep or .aepx path without traversal";
  const struct {
    // A std::string and not a C string, since the last case holds a NUL byte: its length of 9 is
    // passed along, or the text would end at /a.
    std::string text;
    std::string expected;  // the normal form, or the refusal
  } cases[] = {
      {"/Users/a/Shot.AEP", "/Users/a/Shot.AEP"},
      {"/a//b.AEP", "/a//b.AEP"},
      {"\\Users\\a\\p.aepx", "/Users/a/p.aepx"},
      {"//?/UNC/srv/share/a.aepx", "//srv/share/a.aepx"},
      {"\\\\?\\UNC\\srv\\share\\a.aepx", "//srv/share/a.aepx"},
      {"//?//srv/a.aep", "/srv/a.aep"},
      // A drive path names a folder below the working folder here.
      {"C:/Work/Shot.AEP", refused},
      {"C:\\Work\\Shot.aep", refused},
      {"//?/C:/a.aep", refused},
      {"C:a.aep", refused},
      {"relative/a.aep", refused},
      {"", refused},
      {"/a/../b.aep", refused},
      {"/a/./b.aep", refused},
      {"/a/b.aep/", refused},
      {"/a/b.aepx.bak", refused},
      {std::string("/a\0/b.aep", 9), refused},
  };
  for (const auto& c : cases) {
    const auto checked = corvi_files::project_path(c.text);
    EXPECT_EQ(checked ? *checked : checked.error(), c.expected) << c.text;
    // The normal form passes unchanged.
    if (checked) EXPECT_EQ(corvi_files::project_path(*checked).value_or(""), *checked);
  }
}

TEST(ProjectPath, CacheFoldersFollowTheProjectPathAndTheUnsavedKey) {
  corvi_files::CorviFiles files("/home/u/.corvi-files", "/data", "/bridge", "unsaved-7-1");
  const auto cache = [&](std::optional<std::string> key) { return files.cache_project(key).string(); };
  const std::string projects = "/home/u/.corvi-files/cache/projects/";
  EXPECT_EQ(cache(std::nullopt), projects + crypto::sha256_hex("unsaved-7-1"));
  EXPECT_EQ(cache("/Users/A/p.aep"), projects + crypto::sha256_hex("/Users/A/p.aep"));
  EXPECT_NE(cache("/Users/A/p.aep"), cache("/Users/a/p.aep"));
  // A path with two leading slashes is lowercased before hashing, while the /Users/A pair above
  // keeps its case and so gets two folders.
  EXPECT_EQ(cache("//Srv/Share/P.aep"), projects + crypto::sha256_hex("//srv/share/p.aep"));

  // A saved project giving way to none gets a fresh key, once.
  files.select_project(std::nullopt);
  // Nothing was selected yet, so going from no project to no project keeps the constructor's key.
  EXPECT_EQ(files.unsaved_key(), "unsaved-7-1");
  files.select_project("/a/p.aep");
  EXPECT_EQ(files.unsaved_key(), "unsaved-7-1");
  files.select_project(std::nullopt);
  const std::string fresh = files.unsaved_key();
  EXPECT_NE(fresh, "unsaved-7-1");
  EXPECT_TRUE(fresh.starts_with("unsaved-"));
  files.select_project(std::nullopt);
  EXPECT_EQ(files.unsaved_key(), fresh);
}

}  // namespace
