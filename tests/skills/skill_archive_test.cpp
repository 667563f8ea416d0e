// Unpacking Skill archives: sizes judged by their headers before any data is
// inflated, and the modes of what is unpacked.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/cancel_token.h"
#include "common/fault_hook.h"
#include "skills/skill_install.h"
#include "support/tar_stream.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

using test_support::pax_header;
using test_support::tar_end;
using test_support::tar_header;
using test_support::write_gzip;

constexpr std::uint64_t kEightGiB = std::uint64_t{8} << 30;
constexpr std::string_view kDataOutsideFile =
    "VadudOze archive holds data in an entry that is not a regular file.";

// A header that declares more than the bounds allow is refused as read: the
// data behind it is never inflated (here eight gibibytes are promised and the
// stream breaks off after the header, so reading on would fail otherwise).
// The size a pax record gives the entry after it counts as that entry's, and
// only a regular file may carry data at all: a folder promising data (by a
// pax record, as a GNU dumpdir or in its own size field), a link with data, or
// even a folder carrying a little data before a valid file, is refused.
TEST(SkillArchiveBounds, HeadersAreJudgedBeforeTheirData) {
  const test_support::TempDir dir;
  fs::create_directories(dir / "out");
  const struct {
    std::string_view name;
    std::string stream;
    skill_install::ArchiveBounds bounds;
    std::string error;
    bool cut = false;
  } cases[] = {
      {"a header promising 8 GiB",
       tar_header("bomb", std::uint64_t{8} << 30) + std::string(std::size_t{8} << 20, '\0'),
       {},
       "VadudOze archive entry exceeds the 16777216 byte limit.",
       true},
      {"declared sizes past the total",
       tar_header("a", 1000) + std::string(1024, 'a') + tar_header("b", 1000) + std::string(1 << 20, '\0'),
       {.max_entries = 10, .max_entry_bytes = 1000, .max_total_bytes = 1500},
       "VadudOze archive exceeds the 1500 byte extracted limit."},
      {"a pax size of 8 GiB on a file whose own size is 0",
       pax_header("size", std::to_string(kEightGiB)) + tar_header("bomb", 0) + std::string(8 << 20, '\0'),
       {},
       "VadudOze archive entry exceeds the 16777216 byte limit.",
       true},
      {"a pax size of 8 GiB on a folder",
       pax_header("size", std::to_string(kEightGiB)) + tar_header("d/", 0, '5') + std::string(8 << 20, '\0'),
       {},
       std::string(kDataOutsideFile),
       true},
      {"a GNU dumpdir of 8 GiB",
       tar_header("d/", kEightGiB, 'D') + std::string(8 << 20, '\0'),
       {},
       std::string(kDataOutsideFile),
       true},
      {"a folder whose size field says 1 MiB",
       tar_header("d/", 1 << 20, '5') + std::string(1 << 20, '\0') + tar_header("SKILL.md", 1) +
           std::string(512, 'a') + tar_end(),
       {},
       std::string(kDataOutsideFile)},
      {"a pax size of 1 MiB on a folder before a valid file",
       pax_header("size", std::to_string(1 << 20)) + tar_header("d/", 0, '5') + std::string(1 << 20, '\0') +
           tar_header("SKILL.md", 1) + std::string(512, 'a') + tar_end(),
       {},
       std::string(kDataOutsideFile)},
      {"a symbolic link with data",
       tar_header("l", 512, '2') + std::string(512, 'a') + tar_end(),
       {},
       std::string(kDataOutsideFile)},
      {"a pax record over 1 MiB",
       pax_header("comment", std::string((1 << 20) + 1, 'c')) + tar_end(),
       {},
       "VadudOze archive holds a metadata record over 1048576 bytes."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_gzip(dir / "a.tar.gz", c.stream);
    if (c.cut) fs::resize_file(dir / "a.tar.gz", fs::file_size(dir / "a.tar.gz") / 2);
    const auto result = skill_install::extract_bounded_skill_archive(dir / "a.tar.gz", dir / "out", c.bounds);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_TRUE(fs::is_empty(dir / "out"));
  }
}

// Unpacked files are 0644, or 0755 when the archive marks them executable;
// folders are 0755. No one else may write to them, whatever the archive says.
TEST(SkillArchiveModes, NoGroupOrWorldWrite) {
  const test_support::TempDir dir;
  fs::create_directories(dir / "out");
  const mode_t saved = ::umask(0);
  archive* writer = archive_write_new();
  archive_write_add_filter_gzip(writer);
  archive_write_set_format_pax_restricted(writer);
  ASSERT_EQ(archive_write_open_filename(writer, (dir / "a.tar.gz").c_str()), ARCHIVE_OK);
  const struct {
    const char* name;
    mode_t type;
    mode_t mode;
  } entries[] = {{"d", AE_IFDIR, 0777}, {"d/run", AE_IFREG, 0777}, {"d/text", AE_IFREG, 0666}};
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name);
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.mode);
    archive_entry_set_size(entry, e.type == AE_IFREG ? 1 : 0);
    archive_write_header(writer, entry);
    if (e.type == AE_IFREG) archive_write_data(writer, "x", 1);
    archive_entry_free(entry);
  }
  archive_write_close(writer);
  archive_write_free(writer);
  const auto result = skill_install::extract_bounded_skill_archive(dir / "a.tar.gz", dir / "out");
  ::umask(saved);
  ASSERT_TRUE(result) << result.error();
  const auto mode = [&](std::string_view name) {
    struct stat info {};
    ::lstat((dir / "out" / name).c_str(), &info);
    return info.st_mode & 07777;
  };
  EXPECT_EQ(mode("d"), 0755U);
  EXPECT_EQ(mode("d/run"), 0755U);
  EXPECT_EQ(mode("d/text"), 0644U);
}

// A cancel reaches libarchive's own reads: a cancel between two reads of the
// compressed file, in the middle of a long pax record that libarchive reads
// by itself, stops the unpacking at the next read with the cancel's text.
TEST(SkillArchiveCancel, StopsInsideLibarchiveReads) {
  const test_support::TempDir dir;
  fs::create_directories(dir / "out");
  // Text that does not compress, so that the record spans many reads.
  std::string noise;
  std::uint32_t state = 1;
  for (int i = 0; i < 900'000; ++i) {
    state = state * 1664525 + 1013904223;
    noise.push_back(static_cast<char>('a' + (state >> 24) % 26));
  }
  write_gzip(dir / "a.tar.gz",
             pax_header("comment", noise) + tar_header("SKILL.md", 1) + std::string(512, 'a') + tar_end());
  const CancelToken cancel;
  int reads_after = -1;
  fault_hook::set([&](std::string_view step) -> Status {
    if (step != "archive: read for entries") return {};
    if (++reads_after == 3) cancel.cancel();
    return {};
  });
  const auto result = skill_install::extract_bounded_skill_archive(dir / "a.tar.gz", dir / "out", {}, cancel);
  fault_hook::set({});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), skill_install::kCancelled);
  EXPECT_EQ(reads_after, 3);
  EXPECT_TRUE(fs::is_empty(dir / "out"));
}

}  // namespace
