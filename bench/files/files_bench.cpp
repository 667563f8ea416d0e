// How long the system tree check holds the store's lock on a tree that is
// already current, which is what every start, Skill listing and harness
// session pays and what the dock mirror's 500 ms poll queues behind. The peer
// is the least the check can do: one lstat of each entry it looks at.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "files/corvi_files.h"

namespace fs = std::filesystem;

namespace {

struct Tree {
  Tree() {
    char pattern[] = "/tmp/corvi-files-bench-XXXXXX";
    base = fs::canonical(::mkdtemp(pattern));
    fs::create_directories(base / "resources" / "CorviSkills" / "skill");
    std::ofstream(base / "resources" / "CorviSkills" / "skill" / "SKILL.md") << "---\nname: skill\n---\n";
    fs::create_directories(base / "data");
    files.emplace(base / ".corvi-files", base / "data", base / "bridge", "unsaved-1-1");
    if (!files->initialize(std::nullopt, base / "resources" / "CorviSkills")) std::abort();
  }
  ~Tree() { fs::remove_all(base); }

  fs::path base;
  std::optional<corvi_files::CorviFiles> files;
};

Tree& tree() {
  static Tree warm;
  return warm;
}

void BM_InitializeWarm(benchmark::State& state) {
  Tree& warm = tree();
  for (auto _ : state) {
    auto paths = warm.files->initialize(std::nullopt, warm.base / "resources" / "CorviSkills");
    if (!paths) state.SkipWithError(paths.error().c_str());
    benchmark::DoNotOptimize(paths);
  }
}

void BM_StatTheSameEntries(benchmark::State& state) {
  const fs::path root = tree().base / ".corvi-files";
  const fs::path entries[] = {
      root / "skills",
      root / "builtin",
      root / "accounts",
      root / "cache" / "projects",
      root / "settings.json",
      root / ".legacy-migration-v1.json",
      root / "builtin" / "agents",
      root / "builtin" / "agents" / "general.md",
      root / "builtin" / "agents" / "reader.md",
      root / "builtin" / "agents" / "editor.md",
      root / "builtin" / "agents" / "maker.md",
      root / "builtin" / "agents" / "learner.md",
      root / "builtin" / ".app-version",
      root / "builtin" / "CORVI.md",
  };
  for (auto _ : state) {
    for (const fs::path& entry : entries) {
      struct stat status {};
      benchmark::DoNotOptimize(::lstat(entry.c_str(), &status));
    }
  }
}

}  // namespace

BENCHMARK(BM_InitializeWarm)->Name("initialize_storage_warm/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StatTheSameEntries)->Name("initialize_storage_warm/peer")->Unit(benchmark::kMicrosecond);
