/*
 * Tests for writing private files atomically, restricting their permissions and hashing
 * attachments, all against real files in a temp folder. A write goes through a temp file in the
 * target's own folder and a final rename, so the tests look at three things afterwards: the
 * target's content, the permission bits, and any temp files left behind. The fixture supplies
 * helpers for the last two. Failure cases also check that whatever was there before is unchanged.
 */
#include "files/private_files.h"

#include <cstring>
#include <functional>
#include <regex>

#include <sys/stat.h>

#include "common/crypto.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

namespace {

class PrivateFilesTest : public ::testing::Test {
 protected:
  // Uses lstat so that a link reports its own mode and not that of its target. The mask keeps the
  // permission bits together with setuid, setgid and sticky, so a stray special bit would also
  // break a comparison with 0600. If lstat fails, the zeroed struct yields 0.
  static unsigned mode(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
  }
  // Lists names that match the temp pattern as a whole: ".tmp" and exactly six letters or digits.
  // regex_match does not search within a name, so "notes.tmpAbC123" is left out.
  static std::vector<std::string> temp_files(const fs::path& folder) {
    static const std::regex kTemp(R"(\.tmp[A-Za-z0-9]{6})");
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (std::regex_match(name, kTemp)) found.push_back(name);
    }
    return found;
  }

  const test_support::TempDir dir_{"private-files"};
};

TEST_F(PrivateFilesTest, WritesPrivateFileAndFolderWhetherNewOrWider) {
  // umask can be read only by setting it, so it is set to 0 and put back at once. The value
  // belongs to the whole process; left at 0 it would widen every file created later.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  const fs::path parent = dir_ / "created" / "state";
  const fs::path target = parent / "session.json";

  struct Case {
    const char* name;
    bool existed_wider;
  };
  // The order matters: the fresh case creates the folder and file that the second case then
  // widens. Swapped, fs::permissions would throw on paths that do not exist yet.
  for (const Case& c : {Case{"fresh", false}, Case{"existing 0644 in 0755", true}}) {
    SCOPED_TRACE(c.name);
    if (c.existed_wider) {
      fs::permissions(parent, fs::perms(0755));
      fs::permissions(target, fs::perms(0644));
    }
    const std::string content = std::string("content of ") + c.name;
    ASSERT_TRUE(private_files::atomic_write_private_file(target, content));
    EXPECT_EQ(read_file(target), content);
    EXPECT_EQ(mode(target), 0600u);
    EXPECT_EQ(mode(parent), 0700u);
    // Only the file's own folder is narrowed; a created ancestor keeps the default mode.
    EXPECT_EQ(mode(dir_ / "created"), 0777u & ~mask);
    EXPECT_THAT(temp_files(parent), ::testing::IsEmpty());
  }
}

TEST_F(PrivateFilesTest, TargetWithoutParentIsRefused) {
  // std::filesystem gives "/" as its own parent and an empty parent for "state.json", so two
  // different shapes have to end in the same refusal.
  for (const char* target : {"/", "state.json"}) {
    EXPECT_EQ(private_files::atomic_write_private_file(target, "x").error(),
              std::string("cannot atomically write path without parent: ") + target);
  }
}

// Cutting at the NUL would act on the file named by the text before it.
TEST_F(PrivateFilesTest, PathsWithANulByteAreRefusedAndTheCutPathUntouched) {
  write_file(dir_ / "a", "original");
  // 0644 differs from the 0600 a private file gets, so a call that acted on the cut path "a" would
  // show in the mode even if the content stayed the same.
  ASSERT_EQ(::chmod((dir_ / "a").c_str(), 0644), 0);
  const fs::path nul_path(dir_.path().native() + std::string("/a\0b", 4));
  // The lengths are explicit so the NUL survives: 4 bytes for "/new", 1 for the NUL and 11 for
  // "/state.json" make 16. Here the NUL sits in the folder part, so a cut would create a folder
  // named "new", which is checked for below.
  const fs::path nul_folder(dir_.path().native() + std::string("/new\0/state.json", 16));
  struct Case {
    const char* name;
    std::function<Status()> call;
    std::string expected;
  };
  const Case cases[] = {
      {"write", [&] { return private_files::atomic_write_private_file(nul_path, "replacement"); },
       "failed to write private file: the path holds a NUL byte"},
      {"write below", [&] { return private_files::atomic_write_private_file(nul_folder, "replacement"); },
       "failed to write private file: the path holds a NUL byte"},
      {"restrict", [&] { return private_files::restrict_current_user_file_permissions(nul_path); },
       "failed to restrict permissions: the path holds a NUL byte"},
      {"hash",
       [&]() -> Status {
         // A successful hash carries a value that Status cannot hold, so the macro drops it and
         // passes on a failure alone. That lets all four calls share one function type.
         CORVI_TRY_STATUS(private_files::hash_file_sha256(nul_path));
         return {};
       },
       "failed to open attachment: the path holds a NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Status done = c.call();
    EXPECT_EQ(done ? "" : done.error(), c.expected);
  }
  EXPECT_EQ(read_file(dir_ / "a"), "original");
  EXPECT_EQ(mode(dir_ / "a"), 0644u);
  EXPECT_FALSE(fs::exists(dir_ / "new"));
  EXPECT_THAT(temp_files(dir_.path()), ::testing::IsEmpty());
}

TEST_F(PrivateFilesTest, FailedRenameRemovesTempFileAndKeepsTarget) {
  // A file cannot be renamed over a directory, so the write gets as far as its last step and fails
  // there, when the temp file already exists and has to be removed.
  const fs::path target = dir_ / "occupied";
  fs::create_directory(target);
  write_file(target / "keep.txt", "kept");

  const auto written = private_files::atomic_write_private_file(target, "new bytes");

  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(),
            "failed to move private temp file into place " + target.string() + ": " + std::strerror(EISDIR));
  EXPECT_THAT(temp_files(dir_.path()), ::testing::IsEmpty());
  EXPECT_EQ(read_file(target / "keep.txt"), "kept");
}

TEST_F(PrivateFilesTest, TheNextWriteRemovesTempFilesInterruptedWritesLeft) {
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // "folder" has six letters, so ".tmpfolder" fits the name pattern and only its being a directory
  // saves it. ".tmpAbC12" is one character short.
  const struct {
    const char* name;
    bool directory;
    bool stale;
    bool removed;
  } entries[] = {
      {".tmpAbC123", false, true, true},    // left by a killed write
      {".tmpXyZ789", false, false, false},  // a write that may be running now
      {".tmpAbC12", false, true, false},    // another name
      {".tmpfolder", true, true, false},    // a folder, not a write's file
      {"notes.tmpAbC123", false, true, false},
  };
  for (const auto& entry : entries) {
    const fs::path path = dir_ / entry.name;
    entry.directory ? static_cast<void>(fs::create_directory(path)) : write_file(path, "partial");
    // Set after the file is written, since writing would move the time back to now.
    if (entry.stale) fs::last_write_time(path, old);
  }
  ASSERT_TRUE(private_files::atomic_write_private_file(dir_ / "state.json", "{}"));
  for (const auto& entry : entries)
    EXPECT_EQ(fs::exists(dir_ / entry.name), !entry.removed) << entry.name;
}

TEST_F(PrivateFilesTest, ParentThatIsAFileFailsWithCause) {
  write_file(dir_ / "plain", "x");
  // The parent here is a regular file, so creating the folder fails. Only the start of the message
  // is compared; the cause after it is left open.
  const auto written = private_files::atomic_write_private_file(dir_ / "plain" / "f", "x");
  ASSERT_FALSE(written);
  EXPECT_THAT(written.error(), ::testing::StartsWith("failed to create private data directory " +
                                                     (dir_ / "plain").string() + ": "));
}

TEST_F(PrivateFilesTest, LinkTargetIsReplacedAndLinkedFileUntouched) {
  write_file(dir_ / "real.txt", "original");
  fs::create_symlink(dir_ / "real.txt", dir_ / "link.txt");

  ASSERT_TRUE(private_files::atomic_write_private_file(dir_ / "link.txt", "replacement"));

  // symlink_status does not follow links, so this shows that the name itself is now a regular
  // file. A plain is_regular_file would also be true through a link that was still in place.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_ / "link.txt")));
  EXPECT_EQ(read_file(dir_ / "link.txt"), "replacement");
  EXPECT_EQ(read_file(dir_ / "real.txt"), "original");
}

TEST_F(PrivateFilesTest, HashesContentAcrossBlocksWithByteCount) {
  struct Case {
    const char* name;
    std::string content;
    std::string hex;
  };
  // Two full blocks take 262,144 bytes and leave 37,856, so the partly filled last block is
  // covered as well.
  const std::string large(300'000, 'z');  // spans three 128 KiB blocks
  const Case cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"large", large, crypto::sha256_hex(large)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir_ / c.name, c.content);
    const auto hash = private_files::hash_file_sha256(dir_ / c.name);
    ASSERT_TRUE(hash) << hash.error();
    EXPECT_EQ(hash->hex, c.hex);
    EXPECT_EQ(hash->bytes, c.content.size());
  }
}

TEST_F(PrivateFilesTest, HashFailuresNameTheCause) {
  EXPECT_EQ(private_files::hash_file_sha256(dir_ / "missing").error(),
            std::string("failed to open attachment: ") + std::strerror(ENOENT));
  // On Linux a directory can be opened for reading and fails with EISDIR only at the first read,
  // hence "read" and not "open" in the message.
  EXPECT_EQ(private_files::hash_file_sha256(dir_.path()).error(),
            std::string("failed to read attachment: ") + std::strerror(EISDIR));
}

}  // namespace
