// What the Dock mirror's 500 ms poll costs while nothing changes: the CPU
// time of one tick (the timer's wake plus one reconciliation pass under the
// store's lock), against the same timer loop with an empty tick. A minute
// holds 120 ticks, so CPU per minute is the per-tick time times 120. The
// 64 KiB case shows that an unchanged copy is never read, whatever its size.
#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "files/corvi_files.h"

namespace fs = std::filesystem;

namespace {

// The tick's wait is shortened: its length changes the wall time, not the CPU
// time of a wake.
constexpr std::chrono::microseconds kWait{200};

double thread_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// 16 buttons with 4000-byte SVG icons: about 64 KiB.
std::string large_dock() {
  std::string buttons;
  for (int i = 0; i < 16; ++i) {
    if (i > 0) buttons += ",";
    buttons += fmt::format(
        R"({{"id":"b{}","name":"B{}","createdAt":"2026-01-01T00:00:00Z","updatedAt":"2026-01-01T00:00:00Z",)"
        R"("icon":{{"type":"svg","svg":"<svg>{}</svg>"}},"action":{{"type":"jsx","code":"app.beginUndoGroup('x');"}}}})",
        i, i, std::string(4000, 'p'));
  }
  return R"({"version":1,"updatedAt":"2026-01-01T00:00:00Z","buttons":[)" + buttons + "]}";
}

struct Mirror {
  explicit Mirror(const std::string& dock) {
    char pattern[] = "/tmp/corvi-dock-bench-XXXXXX";
    base = fs::canonical(::mkdtemp(pattern));
    files.emplace(base / ".corvi-files", base / "data", base / "bridge", "unsaved-1-1");
    fs::create_directories(base / ".corvi-files" / "accounts" / "acc");
    std::ofstream(base / ".corvi-files" / "accounts" / "acc" / "dock.json") << dock;
    // Take the bridge over, push, and settle: later passes find the pair in step.
    for (int i = 0; i < 3; ++i)
      if (!files->dock_mirror_reconcile("acc", true)) std::abort();
  }
  ~Mirror() { fs::remove_all(base); }

  fs::path base;
  std::optional<corvi_files::CorviFiles> files;
};

template <class Tick>
void run_ticks(benchmark::State& state, Tick tick) {
  std::mutex mutex;
  std::condition_variable wake;
  for (auto _ : state) {
    const double before = thread_cpu_seconds();
    {
      std::unique_lock lock(mutex);
      wake.wait_for(lock, kWait, [] { return false; });
    }
    tick(mutex);
    state.SetIterationTime(thread_cpu_seconds() - before);
  }
}

void idle_pass(benchmark::State& state, const std::string& dock) {
  Mirror mirror(dock);
  run_ticks(state, [&](std::mutex& lock) {
    std::lock_guard held(lock);
    const auto changed = mirror.files->dock_mirror_poll_pass();
    if (!changed || *changed) state.SkipWithError("the pass was not idle");
  });
}

void BM_IdlePoll(benchmark::State& state) {
  idle_pass(state, "{}");
}
void BM_IdlePoll64k(benchmark::State& state) {
  idle_pass(state, large_dock());
}
void BM_EmptyTimer(benchmark::State& state) {
  run_ticks(state, [](std::mutex& lock) { std::lock_guard held(lock); });
}

}  // namespace

BENCHMARK(BM_IdlePoll)->Name("dock_poll_idle/ours")->UseManualTime();
BENCHMARK(BM_EmptyTimer)->Name("dock_poll_idle/peer")->UseManualTime();
BENCHMARK(BM_IdlePoll64k)->Name("dock_poll_idle_64k/ours")->UseManualTime();
BENCHMARK(BM_EmptyTimer)->Name("dock_poll_idle_64k/peer")->UseManualTime();
