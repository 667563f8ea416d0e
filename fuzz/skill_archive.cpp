// Skill archives: whatever the tar.gz holds, unpacking it writes nothing
// outside the target folder, never through a link already there, makes no
// link or special file, and stays within its entry and byte bounds.
#include <sys/stat.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string_view>

#include "skills/skill_install.h"
#include "support/fuzz_check.h"
#include "support/temp_tree.h"

namespace {

namespace fs = std::filesystem;

// Small enough for short inputs to pass each bound. The total is twice the entry bound, so three
// files of 4096 bytes each fit singly but break the total together.
constexpr skill_install::ArchiveBounds kBounds{
    .max_entries = 16, .max_entry_bytes = 4096, .max_total_bytes = 8192};
constexpr std::string_view kKept = "left alone";

// Window bits of 15 plus 16 make zlib write a gzip header and trailer. The buffer has the size
// `deflateBound` gives, so one `Z_FINISH` call must reach the end of the stream, and any other
// answer aborts. The buffer is then cut to the bytes written.
std::string gzip(std::string_view bytes) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::string out(deflateBound(&stream, bytes.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// A file that can't be opened reads as empty text, which differs from `kKept`, so a deleted file
// fails the comparison too.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The folder beside the target and the links into it that the target holds
// before unpacking.
void make_fixture() {
  // Clears what the previous input left; the writes below make the root again.
  fs::remove_all(temp_tree::root());
  temp_tree::write("side/kept", kKept);
  fs::create_directories(temp_tree::root() / "out");
  // Link targets are relative to the folder holding the link, so "../side" from "out" is the
  // sibling folder.
  temp_tree::link("out/folder-link", "../side");
  temp_tree::link("out/file-link", "../side/kept");
}

void check_outcome(const Result<std::uint64_t>& unpacked) {
  const fs::path& root = temp_tree::root();
  std::size_t top = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(root)) {
    const std::string name = entry.path().filename();
    FUZZ_CHECK(name == "archive.tgz" || name == "out" || name == "side", "{} is written beside the target",
               name);
    ++top;
  }
  // Only three names pass the loop, so a count of three means that none of them is gone.
  FUZZ_CHECK(top == 3, "the fixture lost an entry");
  std::size_t side = 0;
  for ([[maybe_unused]] const fs::directory_entry& entry : fs::directory_iterator(root / "side"))
    ++side;
  // One entry with its old text rules out both a file added through the folder link and an
  // overwrite through the file link.
  FUZZ_CHECK(side == 1 && read_text(root / "side/kept") == kKept, "the folder beside the target is changed");

  std::uint64_t files = 0;
  std::uint64_t total = 0;
  // The iterator does not follow folder links by default, so "side" is not counted as unpacked.
  for (auto it = fs::recursive_directory_iterator(root / "out"); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path relative = it->path().lexically_relative(root / "out");
    // Describes the link itself; `status()` would follow it and hide it from the test below.
    const fs::file_status status = it->symlink_status();
    if (fs::is_symlink(status)) {
      // The whole relative path is compared, so a link named "sub/file-link" is still refused.
      FUZZ_CHECK(relative == "folder-link" || relative == "file-link", "the link {} is made",
                 relative.string());
      continue;
    }
    FUZZ_CHECK(fs::is_regular_file(status) || fs::is_directory(status), "{} is no file or folder",
               relative.string());
    if (fs::is_regular_file(status)) {
      ++files;
      const std::uint64_t bytes = fs::file_size(it->path());
      FUZZ_CHECK(bytes <= kBounds.max_entry_bytes, "{} holds {} bytes", relative.string(), bytes);
      total += bytes;
    }
  }
  FUZZ_CHECK(files <= kBounds.max_entries, "{} files are unpacked", files);
  FUZZ_CHECK(total <= kBounds.max_total_bytes, "{} bytes are unpacked", total);
  if (unpacked) FUZZ_CHECK(*unpacked <= kBounds.max_entries, "{} entries are counted", *unpacked);
}

}  // namespace

// The first byte's low bit: the rest is the tar stream to compress, or the
// archive as it stands.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  make_fixture();
  // Only the lowest bit counts: 3 compresses the rest, 2 stores it unchanged.
  temp_tree::write("archive.tgz", (data[0] & 1) != 0 ? gzip(body) : std::string(body));
  const Result<std::uint64_t> unpacked = skill_install::extract_bounded_skill_archive(
      temp_tree::root() / "archive.tgz", temp_tree::root() / "out", kBounds);
  // Runs after a failed unpacking too, so whatever was written before the error must keep the same
  // bounds.
  check_outcome(unpacked);
  return 0;
}
