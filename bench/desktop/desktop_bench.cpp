// The desktop host against a bare WebKitGTK window (bare_webview) loading the
// same embedded page, each side a fresh process under the same display:
//   cold_start      process start to the boot page painted
//   invoke_p50/p99  one `invoke` round trip timed in the page, against the
//                   platform's script-message round trip with a reply
//   idle_rss        memory of each side idling on its loaded page (counters,
//                   in MiB: the program alone, and with its web processes)
// Runs under DISPLAY, or starts its own Xvfb.

#include <dirent.h>
#include <signal.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <tuple>

#include "common/json_policy.h"
#include "common/subprocess.h"
#include "support/temp_dir.h"
#include "support/virtual_display.h"

namespace {

using namespace std::chrono_literals;

struct Side {
  const char* program;
  std::vector<std::string> args;
};

const Side kOurs{CORVI_TEST_HOST, {"--app-assets"}};
const Side kPeer{CORVI_BARE_WEBVIEW, {}};

test_support::VirtualDisplay& display() {
  static test_support::VirtualDisplay instance;
  return instance;
}

// A fresh process with private, empty data folders: nothing cached from an
// earlier run.
struct Run {
  test_support::TempDir folders{"corvi-bench"};
  std::optional<subprocess::Child> child;

  Run(const Side& side, std::vector<std::string> extra, bool pipe_out) {
    display();
    subprocess::Options options;
    options.argv = {side.program};
    options.argv.insert(options.argv.end(), side.args.begin(), side.args.end());
    options.argv.insert(options.argv.end(), extra.begin(), extra.end());
    options.env = {{"XDG_RUNTIME_DIR", folders.path().string()},
                   {"XDG_DATA_HOME", (folders / "share").string()},
                   {"XDG_CACHE_HOME", (folders / "cache").string()},
                   {"NO_AT_BRIDGE", "1"}};
    options.out = pipe_out ? subprocess::Stdio::Pipe : subprocess::Stdio::Null;
    options.err = std::getenv("CORVI_BENCH_VERBOSE") ? subprocess::Stdio::Inherit : subprocess::Stdio::Null;
    auto spawned = subprocess::spawn(options);
    if (!spawned) throw std::runtime_error(spawned.error());
    child.emplace(std::move(*spawned));
  }

  // The next line the program prints, past the test host's "ready"; empty
  // once its output ends.
  std::string line() {
    std::string out = "ready";
    while (out == "ready") {
      out.clear();
      char c;
      while (::read(child->stdout_fd().get(), &c, 1) == 1 && c != '\n')
        out.push_back(c);
      if (out.empty()) break;
    }
    return out;
  }

  void wait() {
    auto status = child->wait_until(std::chrono::steady_clock::now() + 120s);
    if (!status || !*status || !(*status)->success())
      throw std::runtime_error("the program did not end cleanly");
  }
};

void cold_start(benchmark::State& state, const Side& side) {
  try {
    for (auto _ : state) {
      Run run(side, {"--exit-when-painted"}, false);
      run.wait();
    }
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

void invoke_round_trip(benchmark::State& state, const Side& side, const char* percentile) {
  try {
    for (auto _ : state) {
      Run run(side, {"--bench-invoke", "2000"}, true);
      auto timings = json_policy::parse(run.line());
      run.wait();
      if (!timings || !timings->contains(percentile)) throw std::runtime_error("no timings");
      state.SetIterationTime((*timings)[percentile].get<double>() / 1000.0);
    }
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

// Resident memory of a process, in bytes.
double rss_of(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) * 1024;
  return 0;
}

// The process and every process below it.
std::vector<pid_t> tree_of(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(proc)) {
      const pid_t pid = std::atoi(entry->d_name);
      if (pid <= 0) continue;
      std::ifstream stat(fmt::format("/proc/{}/stat", pid));
      std::string text((std::istreambuf_iterator<char>(stat)), {});
      const auto close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(text.substr(close + 2));
      char state;
      pid_t parent = 0;
      rest >> state >> parent;
      children[parent].push_back(pid);
    }
    ::closedir(proc);
  }
  std::vector<pid_t> out = {root};
  for (std::size_t i = 0; i < out.size(); ++i)
    for (pid_t child : children[out[i]])
      out.push_back(child);
  return out;
}

void idle_rss(benchmark::State& state, const Side& side) try {
  for (auto _ : state) {
    Run run(side, {"--print-painted"}, true);
    if (run.line() != "painted") {
      state.SkipWithError("the page did not paint");
      return;
    }
    std::this_thread::sleep_for(3s);
    double total = 0;
    for (pid_t pid : tree_of(run.child->pid()))
      total += rss_of(pid);
    state.counters["app_MiB"] = rss_of(run.child->pid()) / (1 << 20);
    state.counters["with_web_processes_MiB"] = total / (1 << 20);
    std::ignore = run.child->signal(SIGTERM);
    std::ignore = run.child->wait_until(std::chrono::steady_clock::now() + 30s);
  }
} catch (const std::exception& error) {
  state.SkipWithError(error.what());
}

BENCHMARK_CAPTURE(cold_start, ours, kOurs)
    ->Name("cold_start/ours")
    ->Iterations(6)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(cold_start, peer, kPeer)
    ->Name("cold_start/peer")
    ->Iterations(6)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(invoke_round_trip, ours, kOurs, "p50")
    ->Name("invoke_p50/ours")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(invoke_round_trip, peer, kPeer, "p50")
    ->Name("invoke_p50/peer")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(invoke_round_trip, ours, kOurs, "p99")
    ->Name("invoke_p99/ours")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(invoke_round_trip, peer, kPeer, "p99")
    ->Name("invoke_p99/peer")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(idle_rss, ours, kOurs)->Name("idle_rss:ours")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(idle_rss, peer, kPeer)->Name("idle_rss:peer")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
