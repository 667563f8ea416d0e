// Refusing an archive bomb: an 8 MiB tar.gz whose first header promises
// 8 GiB. Ours is the whole unpacking call, which must refuse it by that header
// without inflating what it promises; the peer is the least any refusal must
// do: open the archive and inflate its first header block.
#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "skills/skill_install.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kFollowingBytes = std::size_t{8} << 20;

// A ustar header block for a regular file of `size` bytes.
std::string tar_header(std::uint64_t size) {
  std::string block(512, '\0');
  std::memcpy(block.data(), "bomb", 4);
  for (const auto& [at, text] : {std::pair{100, "0000644"}, {108, "0000000"}, {116, "0000000"}})
    std::memcpy(block.data() + at, text, 7);
  const std::string octal = fmt::format("{:011o}", size);
  std::memcpy(block.data() + 124, octal.data(), octal.size());
  std::memcpy(block.data() + 136, "00000000000", 11);
  block[156] = '0';
  std::memcpy(block.data() + 257, "ustar", 6);
  std::memcpy(block.data() + 263, "00", 2);
  std::memset(block.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (const char c : block)
    sum += static_cast<unsigned char>(c);
  const std::string checksum = fmt::format("{:06o}", sum);
  std::memcpy(block.data() + 148, checksum.data(), checksum.size());
  block[154] = '\0';
  return block;
}

struct Bomb {
  Bomb() {
    char pattern[] = "/tmp/corvi-archive-bench-XXXXXX";
    base = fs::canonical(::mkdtemp(pattern));
    fs::create_directories(base / "out");
    // Random bytes after the header keep the file at 8 MiB compressed.
    std::string stream = tar_header(std::uint64_t{8} << 30);
    std::string following(kFollowingBytes, '\0');
    if (sodium_init() < 0) std::abort();
    randombytes_buf(following.data(), following.size());
    stream += following;
    archive* writer = archive_write_new();
    archive_write_add_filter_gzip(writer);
    archive_write_set_format_raw(writer);
    if (archive_write_open_filename(writer, file().c_str()) != ARCHIVE_OK) std::abort();
    archive_entry* entry = archive_entry_new();
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_write_header(writer, entry);
    archive_write_data(writer, stream.data(), stream.size());
    archive_entry_free(entry);
    archive_write_close(writer);
    archive_write_free(writer);
  }
  ~Bomb() { fs::remove_all(base); }
  fs::path file() const { return base / "bomb.tar.gz"; }

  fs::path base;
};

const Bomb& bomb() {
  static const Bomb made;
  return made;
}

void refuse_ours(benchmark::State& state) {
  const Bomb& made = bomb();
  for (auto _ : state) {
    const auto result = skill_install::extract_bounded_skill_archive(made.file(), made.base / "out");
    if (result) state.SkipWithError("the bomb was unpacked");
    benchmark::DoNotOptimize(result);
  }
}

void first_header_peer(benchmark::State& state) {
  const Bomb& made = bomb();
  char block[512];
  for (auto _ : state) {
    archive* reader = archive_read_new();
    archive_read_support_filter_gzip(reader);
    archive_read_support_format_raw(reader);
    archive_entry* entry = nullptr;
    if (archive_read_open_filename(reader, made.file().c_str(), 32'768) != ARCHIVE_OK ||
        archive_read_next_header(reader, &entry) != ARCHIVE_OK ||
        archive_read_data(reader, block, sizeof block) != sizeof block)
      state.SkipWithError("the archive could not be read");
    archive_read_free(reader);
    benchmark::DoNotOptimize(block);
  }
}

}  // namespace

BENCHMARK(refuse_ours)->Name("archive_bomb_refused/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(first_header_peer)->Name("archive_bomb_refused/peer")->Unit(benchmark::kMillisecond);
