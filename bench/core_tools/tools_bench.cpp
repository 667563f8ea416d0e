// Wall time of core tool calls, each beside a standard tool doing the same
// work in the same run:
//   view_image/low   four 12-megapixel JPEGs fitted to 768 pixels, JPEG / vipsthumbnail
//   view_image/high  the same fitted to 2048 pixels, PNG / vipsthumbnail
//   copy/large       a 1 GiB tree of 200 files / cp -r, then sync
//   copy/small       20,000 files of 2 KiB in two folders / cp -r, then sync
// The copies write to disk and are durable at the end on both sides.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/cancel_token.h"
#include "common/subprocess.h"
#include "core_tools/copy_files.h"
#include "core_tools/view_image.h"
#include "files/core_tools_policy.h"

#include "photos.h"
#include "support/temp_dir.h"
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kLargeFiles = 200;
// Integer division gives 5,368,709 bytes a file, so the tree is 24 bytes short of 1 GiB.
constexpr std::size_t kLargeBytes = (std::size_t{1} << 30) / kLargeFiles;
constexpr std::size_t kSmallPerFolder = 10000;
constexpr std::size_t kSmallBytes = 2048;

// Photo-sized JPEGs and the two trees to copy; removed at exit.
struct Fixture {
  Fixture();

  // Declared first, so it is built before the members whose paths lie in it and destroyed after
  // them.
  test_support::TempDir dir{"corvi-tools-bench"};
  std::vector<std::string> photos;
  // Optional because the policy covers folders that the constructor has yet to make; it is filled
  // in once they exist.
  std::optional<core_tools_policy::PathPolicy> policy;
  fs::path large, small_a, small_b, files;
};

// Rounds up to whole 8-byte words but writes exactly the bytes asked for: 5,368,709 bytes take
// 671,089 words, and the last 3 bytes are left out. Random data keeps a compressing or
// deduplicating filesystem from shortening the copies.
void write_random(const fs::path& path, std::size_t bytes, std::mt19937_64& random) {
  std::vector<std::uint64_t> words((bytes + 7) / 8);
  for (auto& word : words)
    word = random();
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(bytes));
}

Fixture::Fixture() {
  photos = bench::write_photos(dir / "photos", 4);
  fs::create_directories(dir / "workspace");
  policy.emplace(
      *core_tools_policy::PathPolicy::create({dir / "photos", dir / "workspace"}, {}, dir / "workspace"));

  // A fixed seed gives the same file contents in each run.
  std::mt19937_64 random(29);
  large = dir / "media" / "large";
  fs::create_directories(large / "sub");
  // Even numbers go in the top folder and odd ones in "sub", 100 each, so the copy has to descend
  // into a subfolder.
  for (std::size_t i = 0; i < kLargeFiles; ++i)
    write_random((i % 2 ? large / "sub" : large) / ("clip" + std::to_string(i) + ".mov"), kLargeBytes,
                 random);
  small_a = dir / "media" / "small-a";
  small_b = dir / "media" / "small-b";
  for (const fs::path& folder : {small_a, small_b}) {
    fs::create_directories(folder);
    for (std::size_t i = 0; i < kSmallPerFolder; ++i)
      write_random(folder / ("frame" + std::to_string(i) + ".txt"), kSmallBytes, random);
  }
  files = dir / "project" / ".corvi-files";
  // The sync that follows writes the new trees to disk, so that their pending writes do not run on
  // into the first timed copy.
  fs::create_directories(files);
  ::sync();
}

// Built on the first call and shared by the benchmarks, which get it const: the source files must
// stay the same for both sides of a comparison.
const Fixture& fixture() {
  static const Fixture fixture;
  return fixture;
}

void view(benchmark::State& state, const char* detail) {
  // Made before the loop, so the first call to fixture(), which writes gigabytes, is not timed.
  const Json args{{"paths", fixture().photos}, {"detail", detail}};
  for (auto _ : state) {
    auto answer = view_image::view_image(*fixture().policy, args);
    // The 4 is the number of photos the Fixture constructor writes; the two must change together.
    if (!answer || (*answer)["images"].size() != 4) {
      state.SkipWithError("view_image failed");
      return;
    }
    benchmark::DoNotOptimize(answer->size());
  }
}

// Runs one command to its end. A failed start, a timeout or a non-zero exit marks the benchmark as
// failed, but control still returns to the caller.
void run(benchmark::State& state, std::vector<std::string> argv) {
  subprocess::Options options;
  options.argv = std::move(argv);
  auto output = subprocess::run(options, {.timeout = std::chrono::minutes(10)});
  if (!output || !output->status.success()) state.SkipWithError("the peer failed");
}

void thumbnails(benchmark::State& state, const char* size, const char* format) {
  for (auto _ : state) {
    std::vector<std::string> argv = {"vipsthumbnail", "--size", size};
    argv.insert(argv.end(), fixture().photos.begin(), fixture().photos.end());
    // vipsthumbnail replaces %s with each input's name, and the bracketed part of format carries
    // save options, as in "%s.jpg[Q=82,strip]". Later iterations overwrite the same files.
    argv.push_back("--output=" + (fixture().dir / "thumbs" / "%s.").string() + format);
    fs::create_directories(fixture().dir / "thumbs");
    run(state, std::move(argv));
  }
}

void view_low_ours(benchmark::State& state) {
  view(state, "low");
}
void view_low_peer(benchmark::State& state) {
  thumbnails(state, "768", "jpg[Q=82,strip]");
}
void view_high_ours(benchmark::State& state) {
  view(state, "high");
}
void view_high_peer(benchmark::State& state) {
  thumbnails(state, "2048", "png");
}

// The copies land in a fresh folder each time, removed untimed.
fs::path fresh_target(benchmark::State& state) {
  // Removing the old copy and syncing happen with the clock stopped. Without the sync, the disk
  // work of the deletion could slow the next timed copy.
  state.PauseTiming();
  const fs::path target = fixture().files / "copy";
  fs::remove_all(target);
  fs::create_directories(target);
  ::sync();
  state.ResumeTiming();
  return target;
}

void copy_ours(benchmark::State& state, const std::vector<fs::path>& sources) {
  copy_files::Config config;
  config.system_root = fixture().dir / "system";
  const CancelToken token;
  for (auto _ : state) {
    const fs::path target = fresh_target(state);
    // Each source goes to the target with a trailing slash, the same destination that copy_peer
    // hands to cp.
    Json items = Json::array();
    for (const fs::path& source : sources)
      items.push_back({{"from", source.string()}, {"to", target.string() + "/"}});
    auto answer = copy_files::copy_files(Json{{"items", items}}, token, config);
    // A call that returns an answer can still report failure in its "ok" field, so both are
    // checked.
    if (!answer || (*answer)["ok"] != true) {
      // At most 400 characters of the answer are shown, as it may be long. The temporary strings
      // live until the statement ends, and SkipWithError keeps its own copy of the message.
      state.SkipWithError(answer ? answer->dump().substr(0, 400).c_str() : answer.error().message.c_str());
      return;
    }
  }
}

void copy_peer(benchmark::State& state, const std::vector<fs::path>& sources) {
  for (auto _ : state) {
    const fs::path target = fresh_target(state);
    std::vector<std::string> argv = {"cp", "-r"};
    for (const fs::path& source : sources)
      argv.push_back(source.string());
    argv.push_back(target.string() + "/");
    run(state, std::move(argv));
    // Part of the timed work: cp may return while its data is still in the page cache, and the
    // sync makes the copy durable before the clock stops.
    run(state, {"sync"});
  }
}

void copy_large_ours(benchmark::State& state) {
  copy_ours(state, {fixture().large});
}
void copy_large_peer(benchmark::State& state) {
  copy_peer(state, {fixture().large});
}
void copy_small_ours(benchmark::State& state) {
  copy_ours(state, {fixture().small_a, fixture().small_b});
}
void copy_small_peer(benchmark::State& state) {
  copy_peer(state, {fixture().small_a, fixture().small_b});
}

}  // namespace

// Wall time is needed because the peers work in child processes, whose CPU time is not counted as
// the benchmark's own.
BENCHMARK(view_low_ours)
    ->Name("view_image_low/ours")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);
BENCHMARK(view_low_peer)
    ->Name("view_image_low/peer")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);
BENCHMARK(view_high_ours)
    ->Name("view_image_high/ours")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);
BENCHMARK(view_high_peer)
    ->Name("view_image_high/peer")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);
// A fixed two iterations, since each one writes about 1 GiB to disk and clears it again.
BENCHMARK(copy_large_ours)
    ->Name("copy_large/ours")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);
BENCHMARK(copy_large_peer)
    ->Name("copy_large/peer")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);
BENCHMARK(copy_small_ours)
    ->Name("copy_small/ours")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);
BENCHMARK(copy_small_peer)
    ->Name("copy_small/peer")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);
