/*
 * Checks which paths the policy lets a caller read, write or copy to, against real folders, files
 * and symbolic links in a temporary directory. The fixture lays out one tree, and policy() turns
 * it into a read root, a write root and a workspace. Table rows pass through resolve,
 * canonicalize_allowing_missing or resolve_copy_destination, and outcome() flattens success and
 * failure alike into one string to compare. The purely lexical helpers and the root lists are
 * checked without the fixture.
 */
#include "files/core_tools_policy.h"

#include <cstring>

#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace core_tools_policy;

namespace {

// "ok <path>" or "<code> <message>", so a table row reads as one expectation.
std::string outcome(const PolicyResult<fs::path>& result) {
  // Success and failure share one string form, so a table can mix them. An error with code
  // INVALID_PATH and message "path is empty." reads "INVALID_PATH path is empty.", which is what
  // invalid("path is empty.") builds.
  return result ? "ok " + result->string() : result.error().code + " " + result.error().message;
}
// Wraps the error as a failed result and hands it to the overload above, so an expected error is
// formatted exactly like one that a call returned.
std::string outcome(const PolicyError& error) {
  return outcome(std::unexpected(error));
}
std::string ok(const fs::path& path) {
  return "ok " + path.string();
}
std::string invalid(const std::string& message) {
  return "INVALID_PATH " + message;
}

// link_out sits inside the read root but leads to out, which is in neither root, and dangling
// points at a name that does not exist. Between them they show whether a check follows links or
// just compares text.
class PolicyTest : public ::testing::Test {
 protected:
  // create_directories makes work_ on the way to sub, so the files and links below have a folder
  // to go in. The target "nothing" must stay absent, or dangling would no longer be broken.
  void SetUp() override {
    work_ = dir_ / "work";
    fs::create_directories(work_ / "sub");
    fs::create_directories(dir_ / "out");
    fs::create_directories(dir_ / "write");
    test_support::write_file(work_ / "sub" / "file.txt", "x");
    test_support::write_file(work_ / "afile", "x");
    fs::create_directory_symlink(dir_ / "out", work_ / "link_out");
    fs::create_symlink(work_ / "nothing", work_ / "dangling");
  }

  // The read root and the write root are disjoint on purpose: a path allowed for one access is
  // refused for the other, and the table below checks both directions. Relative requests start
  // from work_, the third argument.
  PathPolicy policy() const {
    auto built = PathPolicy::create({work_}, {dir_ / "write"}, work_);
    EXPECT_TRUE(built);
    return *built;
  }

  // gtest builds a new fixture object for each test, so what one test adds to the tree is laid out
  // anew for the next.
  const test_support::TempDir dir_{"path-policy"};
  fs::path work_;
};

TEST_F(PolicyTest, CreateKeepsExistingFoldersSortedAndUnique) {
  // Six read candidates shrink to three. The two spellings of work_ are one folder, "missing" does
  // not exist, "afile" is not a folder, and link_out counts as its target, out. Sorting then puts
  // out before work, and work before work/sub.
  const auto built = PathPolicy::create(
      {work_ / "sub", work_ / ".." / "work", work_, dir_ / "missing", work_ / "afile", work_ / "link_out"},
      {dir_ / "write", dir_ / "nowhere"}, work_ / "sub" / "..");
  ASSERT_TRUE(built);
  EXPECT_EQ(built->read_roots(), (std::vector<fs::path>{dir_ / "out", work_, work_ / "sub"}));
  EXPECT_EQ(built->write_roots(), std::vector<fs::path>{dir_ / "write"});
  // The workspace was given as sub/.. and is stored in resolved form.
  EXPECT_EQ(built->workspace(), work_);
}

TEST_F(PolicyTest, CreateFailsOnlyOnTheWorkspace) {
  const std::string not_inside = invalid("Corvi workspace folder is not inside an allowed root.");
  // A workspace that does not exist is reported with the system's own text, so the expectation
  // asks strerror for it instead of spelling it out.
  EXPECT_EQ(outcome(PathPolicy::create({work_}, {}, dir_ / "gone").error()),
            invalid(std::string("Corvi workspace folder is unavailable: ") + std::strerror(ENOENT)));
  // Containment runs one way: work_ is the parent of the sole root, not inside it.
  EXPECT_EQ(outcome(PathPolicy::create({work_ / "sub"}, {}, work_).error()), not_inside);
  // A write root does not make a workspace acceptable. The missing read root is dropped, which
  // leaves no read root for work_ to be inside of.
  EXPECT_EQ(outcome(PathPolicy::create({dir_ / "missing"}, {work_}, work_).error()), not_inside);
  // A policy without write roots refuses every write.
  const auto read_only = PathPolicy::create({work_}, {dir_ / "missing"}, work_);
  ASSERT_TRUE(read_only);
  // The file exists and lies in the read root, so the refusal comes from the access alone.
  EXPECT_EQ(outcome(read_only->resolve("sub/file.txt", std::nullopt, Access::Write)),
            outcome(PolicyError::outside(work_ / "sub" / "file.txt", Access::Write)));
}

TEST_F(PolicyTest, ResolvesInsideRootsOfTheRequestedAccess) {
  // workdir is the folder a relative request starts from, and expected is in the form outcome()
  // prints.
  struct Case {
    std::string requested;
    std::optional<std::string> workdir;
    Access access;
    std::string expected;
  };
  const fs::path write = dir_ / "write";
  // Builds the expectation through PolicyError::outside, so these rows test the decision and the
  // reported path, while the wording is pinned in OutsideNamesPathAndAccess.
  const auto outside = [](const fs::path& path, Access access) {
    return outcome(PolicyError::outside(path, access));
  };
  // Blanks around a request are trimmed, U+00A0 included, a blank workdir counts as none, and "~"
  // is an ordinary folder name. For link_out/x the decision follows the link, but the error names
  // the path as requested. The workdir is checked too: "../out" is refused by itself, before "x"
  // matters. The NUL row passes the length 3, as the string would otherwise end at "a".
  const Case cases[] = {
      {".", std::nullopt, Access::Read, ok(work_)},
      {"  sub/file.txt\u00a0", std::nullopt, Access::Read, ok(work_ / "sub" / "file.txt")},
      {"file.txt", "sub", Access::Read, ok(work_ / "sub" / "file.txt")},
      {"sub", "  ", Access::Read, ok(work_ / "sub")},
      {"~/sub", std::nullopt, Access::Read, ok(work_ / "~" / "sub")},
      {"/../.." + (work_ / "sub").string(), std::nullopt, Access::Read, ok(work_ / "sub")},
      {"sub/../../out/x", std::nullopt, Access::Read, outside(dir_ / "out" / "x", Access::Read)},
      {write.string(), std::nullopt, Access::Write, ok(write)},
      {(write / "new.txt").string(), std::nullopt, Access::Write, ok(write / "new.txt")},
      {(write / "a" / "b" / "c.txt").string(), std::nullopt, Access::Write, ok(write / "a" / "b" / "c.txt")},
      {(write / "new.txt").string(), std::nullopt, Access::Read, outside(write / "new.txt", Access::Read)},
      {"sub/file.txt", std::nullopt, Access::Write, outside(work_ / "sub" / "file.txt", Access::Write)},
      {"link_out/x", std::nullopt, Access::Read, outside(work_ / "link_out" / "x", Access::Read)},
      {"dangling", std::nullopt, Access::Read,
       invalid((work_ / "dangling").string() + " is a broken symbolic link.")},
      {"dangling/child", std::nullopt, Access::Read,
       invalid((work_ / "dangling").string() + " is a broken symbolic link.")},
      {" \t ", std::nullopt, Access::Read, invalid("path is empty.")},
      {std::string("a\0b", 3), std::nullopt, Access::Read, invalid("path contains a NUL byte.")},
      {"x", "afile", Access::Read, invalid("workdir " + (work_ / "afile").string() + " is not a directory.")},
      {"x", "../out", Access::Read, outside(dir_ / "out", Access::Read)},
  };
  const PathPolicy paths = policy();
  for (const Case& c : cases) {
    // The view borrows its characters from c.workdir, which lives in the cases array for the whole
    // loop.
    const std::optional<std::string_view> workdir =
        c.workdir ? std::optional<std::string_view>(*c.workdir) : std::nullopt;
    EXPECT_EQ(outcome(paths.resolve(c.requested, workdir, c.access)), c.expected)
        << c.requested << " in " << c.workdir.value_or("(none)");
  }
}

TEST(PolicyErrorTest, OutsideNamesPathAndAccess) {
  // The full text is spelled out here, because the tables get theirs by calling
  // PolicyError::outside and would follow a change of wording without failing.
  const PolicyError error = PolicyError::outside("/etc/passwd", Access::Write);
  EXPECT_EQ(error.code, kPathOutsideAllowedRoots);
  EXPECT_EQ(error.message,
            "/etc/passwd is outside the folders Corvi may write. Use the Corvi workspace folder, installed "
            "Skills, attachments, or the current After Effects project folder.");
}

TEST(DisplayPathTest, ReplacesInvalidBytes) {
  // The byte 0xff cannot occur in UTF-8, so it becomes one U+FFFD and the rest of the path stays
  // as it was. The slash after it also ends the hex escape.
  EXPECT_EQ(display_paths({"/a/b", "/x\xff/y"}), (std::vector<std::string>{"/a/b", "/x\uFFFD/y"}));
}

TEST(LexicallyNormalizeTest, DropsDotsWithoutClimbingAboveTheStart) {
  // In "a/../../b" the first ".." cancels "a" and the second has nothing left to drop, so it
  // vanishes and "b" remains. The standard lexically_normal would keep it as "../b", would leave
  // ".." alone and would keep the trailing slash of "a/b/".
  const std::pair<fs::path, fs::path> cases[] = {
      {"/a/./b/../c", "/a/c"}, {"/../../a", "/a"}, {"a/../../b", "b"}, {"a/b/", "a/b"},
      {"./a//b", "a/b"},       {"/", "/"},         {"..", ""},         {"/a/b/../..", "/"},
  };
  for (const auto& [path, expected] : cases) {
    // Paths compare component by component, so a leftover "." or trailing slash would still fail
    // here.
    EXPECT_EQ(lexically_normalize(path), expected) << path;
  }
}

TEST_F(PolicyTest, CanonicalizeKeepsAMissingTail) {
  // Links in the part that exists are followed and the missing rest is appended: link_out/new
  // becomes out/new. A broken link is an error that names the link, not the whole path. The rows
  // that expect their own path back also need dir_ to be in canonical form already.
  const std::pair<fs::path, std::string> cases[] = {
      {"/", ok("/")},
      {work_ / "sub", ok(work_ / "sub")},
      {work_ / "new" / "deeper", ok(work_ / "new" / "deeper")},
      {work_ / "link_out" / "new", ok(dir_ / "out" / "new")},
      {work_ / "dangling" / "x", invalid((work_ / "dangling").string() + " is a broken symbolic link.")},
      {"", invalid(" cannot be resolved.")},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(outcome(canonicalize_allowing_missing(path)), expected) << path;
  }
}

TEST_F(PolicyTest, TooBroadDirectories) {
  // Home sits two levels below dir_, so both dir_/home and dir_ itself are ancestors of it.
  const fs::path home = dir_ / "home" / "user";
  fs::create_directories(home / "projects");
  fs::create_directory_symlink(home, dir_ / "home-link");
  // The home folder and its ancestors are too broad, also when reached through a link or "..". A
  // folder below home or beside its ancestors is accepted, even one that does not exist yet.
  const std::pair<fs::path, bool> cases[] = {
      {"/", true},
      {"/usr", true},
      {"/usr/../tmp/.", true},
      {home, true},
      {dir_ / "home", true},
      {dir_.path(), true},
      {dir_ / "home-link", true},
      {home / "projects" / "..", true},
      {home / "projects", false},
      {home / "not-yet", false},
      {dir_ / "work", false},
  };
  for (const auto& [folder, expected] : cases) {
    EXPECT_EQ(is_too_broad_directory(folder, home), expected) << folder;
  }
  // The same folder passes when no home is known, so it is the comparison with home that makes it
  // too broad.
  EXPECT_FALSE(is_too_broad_directory(home, std::nullopt));
  EXPECT_TRUE(is_too_broad_directory(home, dir_ / "home-link")) << "the home folder is compared canonically";
}

TEST_F(PolicyTest, CopyDestinationsStayInAProjectFilesFolder) {
  const fs::path files = dir_ / "project" / ".corvi-files";
  // This tree has the same folder name as a project's, so the name alone cannot tell them apart;
  // it is passed as the second argument to be excluded.
  const fs::path system = dir_ / "home" / ".corvi-files";
  fs::create_directories(files / "notes");
  fs::create_directories(system / "skills");
  fs::create_directory_symlink(dir_ / "project", dir_ / "project-link");
  fs::create_directory_symlink(dir_ / "home", dir_ / "home-link");

  // The code is the one PolicyError::outside uses, but the message differs, which lets the rows
  // tell a wrong folder from the excluded system tree.
  const std::string must_be_inside =
      "PATH_OUTSIDE_ALLOWED_ROOTS Copy destinations must be inside a .corvi-files directory.";
  const auto outside = [](const fs::path& path) {
    return outcome(PolicyError::outside(path, Access::Write));
  };
  // The destination is normalized before the check, so x/../b.png lands in the files folder while
  // files/.. falls out of it. The .corvi-files folder need not exist, its name is case-sensitive,
  // and the folder itself is no destination. A link on the way is refused rather than followed.
  // The NUL row states its length, 21 bytes, to keep the "b" after the NUL.
  const std::pair<fs::path, std::string> cases[] = {
      {files / "notes" / "a.png", ok(files / "notes" / "a.png")},
      {files / "new" / "deep" / "a.png", ok(files / "new" / "deep" / "a.png")},
      {files / "x" / ".." / "b.png", ok(files / "b.png")},
      {dir_ / "elsewhere" / ".corvi-files" / "c.png", ok(dir_ / "elsewhere" / ".corvi-files" / "c.png")},
      {files, must_be_inside},
      {files / "..", must_be_inside},
      {dir_ / "project" / "a.png", must_be_inside},
      {dir_ / "project" / ".Corvi-Files" / "a.png", must_be_inside},
      {files / ".." / ".." / "out.png", must_be_inside},
      {"project/.corvi-files/a.png", invalid("Expected an absolute copy destination.")},
      {fs::path(std::string("/tmp/.corvi-files/a\0b", 21)),
       invalid("Expected an absolute copy destination.")},
      {dir_ / "project-link" / ".corvi-files" / "a.png",
       invalid("Refusing linked path: " + (dir_ / "project-link").string())},
      // The system tree is not a project's files folder.
      {system / "settings.json", outside(system / "settings.json")},
      {system / "skills" / "x" / "SKILL.md", outside(system / "skills" / "x" / "SKILL.md")},
      {system / "sub" / ".corvi-files" / "a.png", outside(system / "sub" / ".corvi-files" / "a.png")},
  };
  for (const auto& [destination, expected] : cases) {
    EXPECT_EQ(outcome(resolve_copy_destination(destination, system)), expected) << destination;
  }
  // The system root is compared in canonical form.
  EXPECT_EQ(outcome(resolve_copy_destination(system / "settings.json", dir_ / "home-link" / ".corvi-files")),
            outside(system / "settings.json"));
}

TEST(ThumbnailReadRoots, ListsAppDataTempAndProjectFolders) {
  const fs::path snapshots = fs::temp_directory_path() / "corvi-snapshots";
  struct Case {
    std::optional<fs::path> app_data;
    std::optional<std::string_view> project;
    std::vector<fs::path> expected;
  };
  // The trailing blank of "/work/Shot 1 " is kept, as it belongs to the folder name, while a
  // project of blanks alone counts as none. The vectors are compared whole, so the order of the
  // roots matters too.
  const Case cases[] = {
      {"/data/app",
       "/work/Shot 1 ",
       {"/data/app/attachments", "/data/app/generated", snapshots, "/work/Shot 1 /corvi-snapshots",
        "/work/Shot 1 "}},
      {std::nullopt, " \t", {snapshots}},
      {std::nullopt, std::nullopt, {snapshots}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(core_tools_policy::thumbnail_read_roots(c.app_data, c.project), c.expected);
  }
}

}  // namespace
