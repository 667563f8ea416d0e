// Confined opening of 10,000 files beneath a root against a plain open of the
// same paths, and the component walk used where openat2 is missing.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "files/confined_open.h"

namespace {

namespace fs = std::filesystem;

// 100 folders of 100 small files under a fresh temporary root.
struct Tree {
  fs::path root;
  // Holds the same files in the same order as absolute, so both benchmarks open identical paths;
  // for example project/folder-0/frame-0.png comes first in each.
  std::vector<fs::path> relative;
  std::vector<std::string> absolute;

  Tree() {
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string
    // rather than a literal.
    std::string pattern = (fs::temp_directory_path() / "corvi-confined-bench-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    for (int folder = 0; folder < 100; ++folder) {
      const fs::path dir = fs::path("project") / ("folder-" + std::to_string(folder));
      fs::create_directories(root / dir);
      for (int file = 0; file < 100; ++file) {
        const fs::path path = dir / ("frame-" + std::to_string(file) + ".png");
        // The temporary stream is closed at the end of the statement, so no descriptors pile up
        // over the 10,000 files.
        std::ofstream(root / path) << "x";
        relative.push_back(path);
        absolute.push_back((root / path).string());
      }
    }
  }
  ~Tree() { fs::remove_all(root); }
};

// Built on the first call and shared by all the benchmarks; callers fetch it before their timed
// loop, so creating the files is not measured. The folder is removed at normal process exit.
const Tree& tree() {
  static const Tree instance;
  return instance;
}

void open_all_confined(benchmark::State& state, bool walk) {
  const Tree& files = tree();
  // The root is opened once, outside the timed loop, so an iteration measures only the opens
  // beneath it.
  auto root = confined_open::open_root(files.root);
  if (!root) return state.SkipWithError(root.error().c_str());
  for (auto _ : state) {
    for (const fs::path& path : files.relative) {
      auto opened = walk ? confined_open::open_beneath_by_walk(root->get(), path)
                         : confined_open::open_beneath(root->get(), path);
      if (!opened) return state.SkipWithError(opened.error().c_str());
      benchmark::DoNotOptimize(opened->get());
    }
  }
}

void open_all_plain(benchmark::State& state) {
  const Tree& files = tree();
  for (auto _ : state) {
    for (const std::string& path : files.absolute) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
      if (fd < 0) return state.SkipWithError("open failed");
      benchmark::DoNotOptimize(fd);
      ::close(fd);
    }
  }
}

// The second argument only labels the capture; the third is the walk flag.
BENCHMARK_CAPTURE(open_all_confined, openat2, false)->Name("open_10000/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(open_all_plain)->Name("open_10000/peer")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(open_all_confined, walk, true)->Name("walk_10000/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(open_all_plain)->Name("walk_10000/peer")->Unit(benchmark::kMillisecond);

}  // namespace
