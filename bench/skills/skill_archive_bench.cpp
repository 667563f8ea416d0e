// Refusing an archive bomb: an 8 MiB tar.gz whose first header promises
// 8 GiB. Ours is the whole unpacking call, which must refuse it by that header
// without inflating what it promises; the peer is the least any refusal must
// do: open the archive and inflate its first header block.
#include <archive.h>
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <stdlib.h>

#include <filesystem>

#include <fmt/format.h>

#include "skills/skill_install.h"
#include "support/tar_stream.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kFollowingBytes = std::size_t{8} << 20;

struct Bomb {
  Bomb() {
    char pattern[] = "/tmp/corvi-archive-bench-XXXXXX";
    base = fs::canonical(::mkdtemp(pattern));
    fs::create_directories(base / "out");
    // Random bytes after the header keep the file at 8 MiB compressed.
    std::string stream = test_support::tar_header("bomb", std::uint64_t{8} << 30);
    std::string following(kFollowingBytes, '\0');
    if (sodium_init() < 0) std::abort();
    randombytes_buf(following.data(), following.size());
    stream += following;
    test_support::write_gzip(file(), stream);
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
