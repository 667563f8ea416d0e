// The Skill listing the interface asks for on every visit to the Skills page:
// 200 Skills parsed, tagged, deduplicated and turned into the interface's
// objects. The peer is the least any listing must do: list the folder and read
// every SKILL.md. Cold runs drop the files' cached pages before each pass;
// warm ones find every SKILL.md unchanged since the last pass.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "skills/skill_catalogue.h"

namespace fs = std::filesystem;

namespace {

constexpr int kSkills = 200;

struct Tree {
  Tree() {
    char pattern[] = "/tmp/corvi-skills-bench-XXXXXX";
    base = fs::canonical(::mkdtemp(pattern));
    for (const char* root : {"builtin", "installed"})
      fs::create_directories(base / root);
    for (int i = 0; i < kSkills; ++i) {
      // A quarter of them built in and installed both, as after an update.
      const fs::path root = base / (i % 4 == 0 ? "builtin" : "installed");
      write(root / fmt::format("skill-{:03}", i), i);
      if (i % 4 == 0) write(base / "installed" / fmt::format("skill-{:03}", i), i);
    }
    // Installed Skills are seldom seconds old, and the listing reads a file
    // changed within the last two seconds again on every pass: so the passes
    // begin once the newest file has aged past that window. No event marks
    // it but the clock, and a change time cannot be set back.
    std::this_thread::sleep_until(newest_change() + kRecentWindow);
  }

  // The listing's window for files too recent to keep (its cache's own).
  static constexpr auto kRecentWindow = std::chrono::seconds(2) + std::chrono::milliseconds(1);

  // The latest modification or change time of any file in the tree.
  std::chrono::system_clock::time_point newest_change() const {
    std::chrono::system_clock::time_point newest;
    for (const auto& entry : fs::recursive_directory_iterator(base)) {
      struct stat status {};
      if (::stat(entry.path().c_str(), &status) != 0) continue;
      for (const timespec& time : {status.st_mtim, status.st_ctim}) {
        const auto at = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec)));
        newest = std::max(newest, at);
      }
    }
    return newest;
  }
  ~Tree() { fs::remove_all(base); }

  static void write(const fs::path& folder, int i) {
    fs::create_directories(folder);
    std::ofstream(folder / "SKILL.md") << fmt::format(
        "---\nname: skill-{0:03}\ndescription: Skill number {0} for the benchmark.\nversion: 1.{0}\n---\n\n"
        "# Skill {0}\n\nSome prose about what it does and when.\n\n"
        "```corvi\ndisplayName: Skill {0}\nsummary: Does thing {0}.\ncategory: motion\ndomains:\n  - "
        "animation\n"
        "useWhen:\n  - the user asks for thing {0}\nrequires:\n  tools:\n    - run_extendscript\n"
        "toolGroups: [animation, project]\nexecution:\n  type: script\n  scripts:\n    - path: "
        "scripts/run.jsx\n"
        "  runners:\n    - corvi_run_skill\nactivationSummary: |\n  Run the script on the selected layers.\n "
        " "
        "Then check the result.\n```\n",
        i);
  }

  // Drops the cached pages of every SKILL.md.
  void drop_cache() const {
    for (const auto& entry : fs::recursive_directory_iterator(base)) {
      if (!entry.is_regular_file()) continue;
      const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      ::fdatasync(fd);
      ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
      ::close(fd);
    }
  }

  fs::path base;
};

Tree& tree() {
  static Tree skills;
  return skills;
}

void list_ours(benchmark::State& state, bool cold) {
  const Tree& skills = tree();
  const skill_catalogue::SkillRoots roots{skills.base / "builtin", skills.base / "installed"};
  const Json enabled_state = Json::object();
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      skills.drop_cache();
      state.ResumeTiming();
    }
    auto listed = skill_catalogue::list_local_skills(roots, enabled_state);
    if (!listed || (*listed)["skills"].size() != kSkills) state.SkipWithError("wrong listing");
    benchmark::DoNotOptimize(listed);
  }
}

void list_peer(benchmark::State& state, bool cold) {
  const Tree& skills = tree();
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      skills.drop_cache();
      state.ResumeTiming();
    }
    std::size_t bytes = 0;
    for (const char* root : {"builtin", "installed"}) {
      for (const auto& entry : fs::directory_iterator(skills.base / root)) {
        std::ifstream in(entry.path() / "SKILL.md", std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        bytes += text.size();
      }
    }
    benchmark::DoNotOptimize(bytes);
  }
}

BENCHMARK_CAPTURE(list_ours, cold, true)->Name("list_200_skills_cold/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(list_peer, cold, true)->Name("list_200_skills_cold/peer")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(list_ours, warm, false)->Name("list_200_skills_warm/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(list_peer, warm, false)->Name("list_200_skills_warm/peer")->Unit(benchmark::kMicrosecond);

}  // namespace
