/*
 * Checks that files are opened, created and moved into place only beneath a given root, whatever
 * links or ".." the path holds. The first tests use a fixed tree of links and run once for each of
 * the two resolvers; the next cover folder creation and staged files. The last group repeats
 * checked reads and writes while a thread swaps a folder for a link to the outside. There a failed
 * operation is acceptable, but reaching the outside is not, and some rounds must succeed for the
 * test to count.
 */
#include "files/confined_open.h"

#include <sys/stat.h>

#include <optional>

#include "common/fd_io.h"
#include "files/core_tools_policy.h"
#include "files/path_safety.h"
#include "support/link_swap.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using confined_open::Links;

namespace {

// Turns a read error into text as well, so a failed read can never equal the expected contents.
std::string contents(const UniqueFd& fd) {
  auto bytes = fd_io::read_all(fd.get(), 1 << 20);
  return bytes ? *bytes : "read failed: " + bytes.error();
}

// The parameter picks the resolver: true for the component walk, false for the default path. Both
// have to meet the same expectations.
class ConfinedOpenTest : public ::testing::TestWithParam<bool> {
 protected:
  // Two links, alias and folder_link, stay inside the root. The other two leave it, escape by a
  // relative target with ".." and absolute by a full path.
  void SetUp() override {
    fs::create_directories(root_ / "inner" / "deep");
    fs::create_directories(dir_ / "outside");
    test_support::write_file(root_ / "inner" / "file.txt", "inside");
    test_support::write_file(dir_ / "outside" / "secret.txt", "secret");
    fs::create_symlink("inner/file.txt", root_ / "alias");
    fs::create_symlink("../outside/secret.txt", root_ / "escape");
    fs::create_symlink(dir_ / "outside", root_ / "absolute");
    fs::create_symlink("inner", root_ / "folder_link");
  }

  // The kernel's resolver, or the component walk that stands in for it.
  Result<UniqueFd> open(const fs::path& relative, confined_open::Request request = {}) {
    // The root's descriptor is closed on return; the file opened beneath it has a descriptor of
    // its own and stays usable.
    auto root = confined_open::open_root(root_);
    if (!root) return std::unexpected(root.error());
    return GetParam() ? confined_open::open_beneath_by_walk(root->get(), relative, request)
                      : confined_open::open_beneath(root->get(), relative, request);
  }

  const test_support::TempDir dir_{"confined-open"};
  const fs::path root_ = dir_ / "root";
};

TEST_P(ConfinedOpenTest, OpensOnlyBeneathTheRoot) {
  const std::string escapes = "the path escapes its root";
  const std::string crosses = "the path crosses a link";
  struct Case {
    const char* path;
    Links links;
    std::string expected;  // the contents, or the end of the error
  };
  // A ".." is fine while the path stays beneath the root, even when links are refused. With
  // StayInside a link is followed as long as its target is inside, and leaving the root is
  // reported as an escape whether a link, a ".." or an absolute path causes it.
  const Case cases[] = {
      {"inner/file.txt", Links::Refuse, "inside"},
      {"inner/deep/../file.txt", Links::Refuse, "inside"},
      {"alias", Links::StayInside, "inside"},
      {"folder_link/file.txt", Links::StayInside, "inside"},
      {"alias", Links::Refuse, crosses},
      {"folder_link/file.txt", Links::Refuse, crosses},
      {"escape", Links::StayInside, escapes},
      {"absolute/secret.txt", Links::StayInside, escapes},
      {"../outside/secret.txt", Links::StayInside, escapes},
      {"inner/../../outside/secret.txt", Links::Refuse, escapes},
      {"/etc/hostname", Links::StayInside, escapes},
      {"inner/missing.txt", Links::Refuse, std::strerror(ENOENT)},
  };
  for (const Case& c : cases) {
    auto opened = open(c.path, {.links = c.links});
    const std::string got = opened ? contents(*opened) : opened.error();
    // Only the end is compared, because an error may carry other text ahead of its reason.
    EXPECT_TRUE(got.ends_with(c.expected)) << c.path << ": " << got;
  }
}

TEST_P(ConfinedOpenTest, CreatesBeneathTheRootAndNeverThroughALink) {
  // O_EXCL makes the open fail if the name exists, so success proves that this call made the file.
  auto created = open("inner/new.txt", {.flags = O_WRONLY | O_CREAT | O_EXCL, .mode = 0600});
  ASSERT_TRUE(created) << created.error();
  ASSERT_TRUE(fd_io::write_all(created->get(), "made"));
  EXPECT_EQ(test_support::read_file(root_ / "inner" / "new.txt"), "made");

  // The target does not exist yet, so following this link with O_CREAT would create it outside the
  // root.
  fs::create_symlink(dir_ / "outside" / "planted.txt", root_ / "dangling");
  EXPECT_FALSE(open("dangling", {.flags = O_WRONLY | O_CREAT, .links = Links::StayInside}));
  // Here the link is a folder on the way, not the last name, and the file must not appear through
  // it either.
  EXPECT_FALSE(open("absolute/planted.txt", {.flags = O_WRONLY | O_CREAT, .links = Links::StayInside}));
  EXPECT_FALSE(fs::exists(dir_ / "outside" / "planted.txt"));
}

// Names the two runs, so a failure tells which resolver broke.
INSTANTIATE_TEST_SUITE_P(Resolvers, ConfinedOpenTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Walk" : "Openat2"; });

TEST(ConfinedFolders, MakesMissingFoldersAndRefusesLinksAndEscapes) {
  const test_support::TempDir dir("confined-folders");
  fs::create_directories(dir / "root");
  fs::create_directories(dir / "outside");
  fs::create_symlink(dir / "outside", dir / "root" / "link");
  auto root = confined_open::open_root(dir / "root");
  ASSERT_TRUE(root);

  const Status made = confined_open::make_folders(root->get(), "a/b/c");
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(fs::is_directory(dir / "root" / "a" / "b" / "c"));
  EXPECT_TRUE(confined_open::make_folders(root->get(), "a/b"));  // already there
  // A link is refused both on the way and as the last name, even though it leads to an existing
  // folder.
  EXPECT_FALSE(confined_open::make_folders(root->get(), "link/x"));
  EXPECT_FALSE(confined_open::make_folders(root->get(), "link"));
  EXPECT_FALSE(confined_open::make_folders(root->get(), "../escaped"));
  EXPECT_TRUE(fs::is_empty(dir / "outside"));
  EXPECT_FALSE(fs::exists(dir / "escaped"));

  // The ".." is resolved in the result: a/../a/b comes back as a/b.
  EXPECT_EQ(confined_open::relative_inside(dir / "root", dir / "root" / "a" / ".." / "a" / "b").value(),
            "a/b");
  // The root itself does not count as inside, nor do its parent, an unrelated absolute path or a
  // relative one.
  for (const fs::path& outside : {dir / "root", dir.path(), fs::path("/etc/passwd"), fs::path("../x")})
    EXPECT_FALSE(confined_open::relative_inside(dir / "root", outside)) << outside;
}

TEST(StagedFiles, MoveIntoPlaceWholeNeverThroughALinkAndLeaveNoTemporary) {
  const test_support::TempDir dir("staged-files");
  fs::create_directories(dir / "root" / "kept");
  fs::create_directories(dir / "outside");
  fs::create_symlink(dir / "outside", dir / "root" / "link");
  fs::create_symlink(dir / "outside" / "target", dir / "root" / "kept" / "planted");
  test_support::write_file(dir / "root" / "kept" / "old", "old");
  const auto root = confined_open::open_folder(dir / "root");
  ASSERT_TRUE(root) << root.error();
  // Sorted, because directory iteration has no defined order and the lists are compared whole.
  const auto files_in = [](const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
      names.push_back(entry.path().filename());
    std::ranges::sort(names);
    return names;
  };

  // Missing folders on the way are created, and the new file is readable and writable by its owner
  // only.
  EXPECT_TRUE(confined_open::write_file(root->get(), "made/deep/new", "new"));
  EXPECT_EQ(test_support::read_file(dir / "root" / "made" / "deep" / "new"), "new");
  EXPECT_EQ(test_support::mode_of(dir / "root" / "made" / "deep" / "new") & 0777, 0600U);
  EXPECT_TRUE(confined_open::write_file(root->get(), "kept/old", "replaced"));
  EXPECT_EQ(test_support::read_file(dir / "root" / "kept" / "old"), "replaced");
  // With Existing::Keep a taken name is an error, and the file there is not replaced.
  EXPECT_EQ(confined_open::write_file(root->get(), "kept/old", "x", confined_open::Existing::Keep).error(),
            "failed to persist temporary file: File exists");
  // A link at the name is replaced, never written through; one on the way fails.
  EXPECT_TRUE(confined_open::write_file(root->get(), "kept/planted", "mine"));
  EXPECT_FALSE(fs::is_symlink(dir / "root" / "kept" / "planted"));
  EXPECT_FALSE(confined_open::write_file(root->get(), "link/x", "out"));
  EXPECT_FALSE(confined_open::write_file(root->get(), "../x", "out"));
  // The path ends in ".." and so names a folder, not a file to write.
  EXPECT_FALSE(confined_open::write_file(root->get(), "kept/..", "out"));
  EXPECT_TRUE(fs::is_empty(dir / "outside"));
  EXPECT_FALSE(fs::exists(dir / "x"));
  {
    // The staged file is dropped at the end of this block without being moved into place, and its
    // destructor must remove the temporary. Inside the block the folder holds three entries, old,
    // planted and the temporary; afterwards just the first two.
    auto staged = confined_open::StagedFile::create(root->get(), "kept/dropped");
    ASSERT_TRUE(staged) << staged.error();
    EXPECT_EQ(files_in(dir / "root" / "kept").size(), 3U) << "the temporary file stands beside";
  }
  EXPECT_EQ(files_in(dir / "root" / "kept"), (std::vector<std::string>{"old", "planted"}));
  EXPECT_FALSE(confined_open::open_folder(dir / "root" / "link")) << "a link on the way to the root";
  EXPECT_FALSE(confined_open::open_folder("relative"));
}

// A thread swaps a folder of the path for a link to the outside and back while
// the checked path is opened; the open may fail, but never escapes.
class LinkSwapRace : public ::testing::Test {
 protected:
  // The swap has to fall between the steps of an open to matter, so a single try would prove
  // little.
  static constexpr int kRounds = 10'000;

  // Both files share a name but differ in content, so what was read tells which side of the swap
  // was opened.
  void SetUp() override {
    fs::create_directories(root_ / "sub");
    fs::create_directories(dir_ / "outside");
    test_support::write_file(root_ / "sub" / "file.txt", "inside");
    test_support::write_file(dir_ / "outside" / "file.txt", "outside");
  }

  // Started by each test once its setup is done, so that setup does not run against a moving
  // folder.
  void start_swapping() { swapper_.emplace(root_ / "sub", dir_ / "outside"); }
  // Called before the final checks, which need a tree that no longer changes.
  void stop_swapping() { swapper_.reset(); }

  const test_support::TempDir dir_{"link-swap"};
  const fs::path root_ = dir_ / "root";
  // Declared last and so destroyed first: if a test returns early, the swapper goes before the
  // folder it works in.
  std::optional<test_support::LinkSwapper> swapper_;
};

TEST_F(LinkSwapRace, ACheckedReadNeverReadsOutsideTheRoot) {
  start_swapping();
  int escapes = 0, reads = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto opened = path_safety::open_descendant(root_, root_ / "sub" / "file.txt", "attachment");
    // Losing the race to the swapper is a normal outcome and is not counted.
    if (!opened) continue;
    ++reads;
    // The content is compared instead of the path, since the path may point elsewhere by now. A
    // failed read counts as an escape too.
    if (contents(*opened) != "inside") ++escapes;
  }
  stop_swapping();
  EXPECT_EQ(escapes, 0);
  // Without this, a run in which every open failed would pass.
  EXPECT_GT(reads, 0);
}

TEST_F(LinkSwapRace, AnAdmittedWriteNeverPlantsAFileOutsideTheRoot) {
  auto policy = core_tools_policy::PathPolicy::create({root_}, {root_}, root_);
  ASSERT_TRUE(policy);
  start_swapping();
  int writes = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Admission, folder creation and opening are separate steps, and the swap may fall between any
    // two of them. Each has to hold by itself, so an earlier success is no excuse for following a
    // link later.
    auto admitted = policy->resolve("sub/made/out.txt", std::nullopt, core_tools_policy::Access::Write);
    if (!admitted) continue;
    if (!policy->make_folders(admitted->parent_path(), core_tools_policy::Access::Write)) continue;
    // Without O_EXCL later rounds can open the file an earlier round made, so they go on counting
    // as writes.
    auto created = policy->open(*admitted, core_tools_policy::Access::Write,
                                {.flags = O_WRONLY | O_CREAT | O_TRUNC, .mode = 0600});
    if (created) ++writes;
  }
  stop_swapping();
  // Looking for the folder is enough, as out.txt could only land outside beneath a "made" folder
  // there.
  EXPECT_FALSE(fs::exists(dir_ / "outside" / "made"));
  EXPECT_GT(writes, 0);
}

TEST_F(LinkSwapRace, AStagedFileNeverLandsOutsideTheRoot) {
  // Opened once, before the swapping starts; all rounds work from this descriptor while the "sub"
  // folder beneath it changes.
  auto root = confined_open::open_folder(root_);
  ASSERT_TRUE(root) << root.error();
  start_swapping();
  int writes = 0;
  for (int round = 0; round < kRounds; ++round) {
    if (confined_open::write_file(root->get(), "sub/made/out.txt", "written")) ++writes;
  }
  stop_swapping();
  // Together with the count below, this shows that the outside folder still holds its original
  // file and nothing else.
  EXPECT_EQ(fs::directory_iterator(dir_ / "outside")->path().filename(), "file.txt");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "outside"), fs::directory_iterator()), 1)
      << "nothing, a temporary file neither, was left outside";
  EXPECT_GT(writes, 0);
}

}  // namespace
