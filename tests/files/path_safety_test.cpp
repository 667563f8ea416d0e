/*
 * Table-driven tests for the path_safety functions, which take names and paths as plain values and
 * return either a result or a message. The segment and file name tests need no disk, while the
 * descendant tests work on a small tree of folders and links built afresh by the fixture for each
 * test. Most tables compare the full text of the result or error, so a changed message fails just
 * as a changed decision does. The label passed in, such as "accountId" or "attachment", comes back
 * inside the error text.
 */
#include "files/path_safety.h"

#include <cstring>

#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

TEST(ValidatedPathSegment, AcceptsPlainNamesTrimmed) {
  const std::string longest(255, 'a');  // the file system's name limit
  // Trimming goes beyond ASCII: the ideographic space U+3000 and the no-break space U+00A0 are
  // removed too. Three dots are an ordinary name, unlike "." and "..", which the next test
  // refuses.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"  acct-01_A  ", "acct-01_A"}, {"...", "..."},     {".hidden", ".hidden"},
      {"\u3000job\u00a0", "job"},     {longest, longest},
  };
  for (const auto& [value, expected] : cases) {
    const auto segment = path_safety::validated_path_segment(value, "accountId");
    ASSERT_TRUE(segment) << value;
    EXPECT_EQ(*segment, expected);
  }
}

TEST(ValidatedPathSegment, RefusesAnythingElseWithOneMessage) {
  const std::string too_long(256, 'a');  // past the file system's name limit
  // " .. " shows that the check runs on the trimmed text. The last entry gives its length because
  // a string_view made from the bare literal would end at the NUL and hold just "a", an acceptable
  // name.
  const std::string_view cases[] = {
      too_long, "",     "   ", ".",         "..",   " .. ", "a/b",       "a\\b",
      "a:b",    "a%2e", "a b", "caf\u00e9", "a\tb", "a\nb", {"a\0b", 3},
  };
  for (std::string_view value : cases) {
    const auto segment = path_safety::validated_path_segment(value, "jobId");
    ASSERT_FALSE(segment) << value;
    EXPECT_EQ(segment.error(), "jobId contains an unsafe path segment.");
  }
}

TEST(SanitizeFileName, ReplacesTrimsAndCuts) {
  // 600 bytes in all. The expected 159 bytes are 53 whole characters; a 160th byte would split the
  // next one and leave broken UTF-8.
  std::string wide;
  for (int i = 0; i < 200; ++i)
    wide += "\u754c";  // 3 bytes each
  // The steps run in a fixed order: replace, trim blanks, strip dots. ". a ." has no outer blanks,
  // loses its dots and keeps the inner blanks as " a ", because blanks are not trimmed a second
  // time.
  const std::pair<std::string, std::string> cases[] = {
      {"a/b:c\\d", "a_b_c_d"},
      {"tab\there\x7f", "tab_here_"},
      {std::string("a\0b", 3), "a_b"},
      {"\u0085x\u009f", "_x_"},             // C1 controls are replaced before trimming
      {"a\u00a0b", "a\u00a0b"},             // a non-control character after the C2 lead byte stays
      {"  report.pdf \n", "report.pdf _"},  // the newline is replaced before trimming
      {". a .", " a "},
      {"...", ""},
      {"  ...  ", ""},
      {". .", ""},  // a lone blank names nothing
      {" \u3000 ", ""},
      {"a\u202Etxt.exe", "a_txt.exe"},  // direction overrides and invisible characters
      {"in\u200Bvis\uFEFFible\u2066x\u2069", "in_vis_ible_x_"},
      {"\u200D", "_"},
      {"..name..", "name"},
      {"caf\u00e9.png", "caf\u00e9.png"},
      {wide, wide.substr(0, 159)},
      {std::string(159, 'a') + ".b", std::string(159, 'a')},  // no dot left at the end of the cut
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(path_safety::sanitize_file_name(name), expected) << name;
  }
}

class CanonicalDescendantTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_ / "root";
    fs::create_directories(root_ / "inner");
    fs::create_directories(dir_ / "outside");
    test_support::write_file(root_ / "inner" / "file.txt", "x");
    test_support::write_file(dir_ / "outside" / "secret.txt", "x");
    // By its text this path lies inside the root, so comparing prefixes alone would accept it;
    // only resolving the link shows the target outside.
    fs::create_symlink(dir_ / "outside" / "secret.txt", root_ / "escape");
    fs::create_symlink(root_ / "inner" / "file.txt", root_ / "alias");
  }

  const test_support::TempDir dir_{"path-safety"};
  fs::path root_;
};

TEST_F(CanonicalDescendantTest, AcceptsOnlyExistingPathsStrictlyInsideTheRoot) {
  const std::string refused = "refusing attachment outside the allowed root.";
  const std::string missing = std::string(": ") + std::strerror(ENOENT);
  // The accepted results are spelled from root_ as it stands, so they match only if the temp
  // folder's own path runs through no link. "inner/.." resolves to the root itself, which is
  // refused because a descendant must lie strictly below it.
  const std::pair<fs::path, std::string> cases[] = {
      {root_ / "inner" / "." / "file.txt", (root_ / "inner" / "file.txt").string()},
      {root_ / "alias", (root_ / "inner" / "file.txt").string()},
      {root_ / "inner", (root_ / "inner").string()},
      {root_, refused},
      {root_ / "inner" / "..", refused},
      {root_ / "escape", refused},
      {root_ / ".." / "outside" / "secret.txt", refused},
      {root_ / "nope", "failed to resolve attachment path " + (root_ / "nope").string() + missing},
  };
  for (const auto& [path, expected] : cases) {
    const auto resolved = path_safety::canonical_descendant(root_, path, "attachment");
    EXPECT_EQ(resolved ? resolved->string() : resolved.error(), expected) << path;
  }
  // Here the path exists and the root does not, so the message has to blame the root.
  EXPECT_EQ(path_safety::canonical_descendant(dir_ / "gone", root_, "attachment").error(),
            "failed to resolve attachment root " + (dir_ / "gone").string() + missing);
}

// The system would see only the text before a NUL, which here names a file
// inside the root (or the root itself), so cutting would answer for another path.
TEST_F(CanonicalDescendantTest, RefusesANulByteInsteadOfCuttingAtIt) {
  // Joins on the native string, which carries its length and so keeps the NUL. In the first case
  // below, the text up to the NUL names inner/file.txt, while the whole text, with its ".." steps
  // applied, leads to outside/secret.txt.
  const auto with_nul = [](const fs::path& path, std::string_view tail) {
    return fs::path(path.native() + '\0' + std::string(tail));
  };
  struct Case {
    fs::path root;
    fs::path path;
    std::string expected;
  };
  const Case cases[] = {
      {root_, with_nul(root_ / "inner" / "file.txt", "/../../../outside/secret.txt"),
       "failed to resolve attachment path: the path holds a NUL byte"},
      {root_, with_nul(root_ / "inner", ""), "failed to resolve attachment path: the path holds a NUL byte"},
      {with_nul(root_, "x"), root_ / "inner", "failed to resolve attachment root: the path holds a NUL byte"},
  };
  for (const Case& c : cases) {
    const auto resolved = path_safety::canonical_descendant(c.root, c.path, "attachment");
    EXPECT_EQ(resolved ? resolved->string() : resolved.error(), c.expected) << c.root << " " << c.path;
  }
  EXPECT_TRUE(path_safety::reject_nul(root_ / "inner"));
}

TEST(MimeTypeForPath, MapsImageExtensionsCaseInsensitively) {
  // The extension is taken from the last component and its last dot, so "archive.png.tar" counts
  // as .tar and "dir.png/name" has none. std::filesystem treats the leading dot of ".png" as part
  // of the stem, which leaves no extension either.
  const std::pair<fs::path, std::string_view> cases[] = {
      {"a.png", "image/png"},
      {"/x/PHOTO.JPG", "image/jpeg"},
      {"b.jpeg", "image/jpeg"},
      {"c.gif", "image/gif"},
      {"d.WebP", "image/webp"},
      {"e.svg", "image/svg+xml"},
      {"archive.tar", "application/octet-stream"},
      {"archive.png.tar", "application/octet-stream"},
      {"noext", "application/octet-stream"},
      {".png", "application/octet-stream"},
      {"a.", "application/octet-stream"},
      {"dir.png/name", "application/octet-stream"},
      {"bad.\xffpng", "application/octet-stream"},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(path_safety::mime_type_for_path(path), expected) << path;
  }
}

TEST(PathStartsWith, ComparesWholeComponents) {
  EXPECT_TRUE(path_safety::path_starts_with("/a/b", "/a/b"));
  EXPECT_TRUE(path_safety::path_starts_with("/a/b/c", "/a/b"));
  EXPECT_TRUE(path_safety::path_starts_with("/a", "/"));
  // "/a/bc" begins with the characters of "/a/b", yet its second component is "bc" and not "b".
  EXPECT_FALSE(path_safety::path_starts_with("/a/bc", "/a/b"));
  EXPECT_FALSE(path_safety::path_starts_with("/a", "/a/b"));
}

}  // namespace
