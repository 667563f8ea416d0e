// A host request's round trip against the bare runtime call it ends in. ours:
// the sidecar writes a "tool.invoke" line aimed at the runtime and times it to
// the "tool.result" line it reads back (host_sidecar.mjs), through the whole
// application on the headless backend: the harness reader, the host executor,
// the agent tool path and the stand-in runtime. peer: the same tool called on
// the same runtime connection with SidecarManager::call_tool. The ratio is the
// bridge's overhead on a call; p50 and p99 are given for both.

#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>

#include <benchmark/benchmark.h>

#include "agent/host_executor.h"
#include "harness/commands.h"
#include "runtime/runtime_launch.h"
#include "runtime/runtime_sidecar.h"
#include "shell/corvi_desktop_lib.h"
#include "support/headless_app.h"
#include "support/temp_dir.h"

#include "percentiles.h"

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr int kBatch = 256;
constexpr const char* kSession = "bench";

[[noreturn]] void give_up(std::string_view why) {
  fmt::print(stderr, "host_request_bench: {}\n", why);
  std::exit(1);
}

// A fresh home for the application, with Node.js for its children.
struct Home {
  test_support::TempDir dir{"corvi-host-request-bench"};
  Home() {
    ::setenv("HOME", dir.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
    ::setenv("CORVI_NODE_PATH", CORVI_NODE, 1);
  }
};

class Host {
 public:
  Host() {
    auto launch = harness_sidecar::launch({CORVI_NODE, "runtime-entry.js"}, CORVI_HOST_SIDECAR);
    if (!launch) give_up(launch.error());
    manager_.set_executor(harness_execution::executor(app_.handle()));
    const Status started = manager_.start(
        *launch, [this](const Json& record) { take(record); }, std::nullopt, std::nullopt);
    if (!started) give_up(started.error());
    const Status sent = manager_.send(
        Json{{"type", "session.start"}, {"config", {{"sessionId", kSession}, {"toolExecution", "host"}}}});
    if (!sent || wait_for("session.ready").is_null()) give_up("the session did not start");
  }

  // The sidecar's times of `count` host requests, one turn.
  std::vector<double> rounds(int count) {
    const Status sent = manager_.send(Json{{"type", "turn.send"},
                                           {"sessionId", kSession},
                                           {"runId", fmt::format("run-{}", ++turns_)},
                                           {"prompt", fmt::format("rounds {}", count)},
                                           {"model", "m"}});
    if (!sent) give_up(sent.error());
    const Json done = wait_for("turn.completed");
    const Json& times = done["payload"]["output"]["times"];
    if (!times.is_array() || times.size() != static_cast<std::size_t>(count))
      give_up("a host request failed: " + done.dump());
    return times.get<std::vector<double>>();
  }

  const framework::AppHandle handle() { return app_.handle(); }

 private:
  void take(const Json& record) {
    const std::lock_guard lock(mutex_);
    records_.push_back(record);
    arrived_.notify_all();
  }
  Json wait_for(std::string_view type) {
    std::unique_lock lock(mutex_);
    Json found;
    arrived_.wait_for(lock, 60s, [&] {
      while (!records_.empty()) {
        Json record = std::move(records_.front());
        records_.pop_front();
        if (record.value("type", "") == type) {
          found = std::move(record);
          return true;
        }
      }
      return false;
    });
    return found;
  }

  Home home_;
  test_support::HeadlessApp app_{*corvi_desktop_lib::builder({}), corvi_desktop_lib::context(),
                                 corvi_desktop_lib::on_run_event};
  harness_sidecar::HarnessManager& manager_ = *harness::state(app_.handle()).manager;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<Json> records_;
  int turns_ = 0;
};

Host& host() {
  static Host* instance = new Host();  // left running to the end of the run
  return *instance;
}

void roundtrip_ours(benchmark::State& state) {
  std::deque<double> batch;
  std::vector<double> times;
  for (auto _ : state) {
    if (batch.empty()) {
      const auto more = host().rounds(kBatch);
      batch.assign(more.begin(), more.end());
    }
    state.SetIterationTime(batch.front() / 1e9);
    times.push_back(batch.front());
    batch.pop_front();
  }
  bench::report_percentiles(state, std::move(times));
}

void roundtrip_peer(benchmark::State& state) {
  const auto manager = runtime_launch::sidecar(host().handle());
  std::vector<double> times;
  for (auto _ : state) {
    const auto start = SteadyClock::now();
    const Json envelope = manager->call_tool({.tool_name = "get_project_info", .arguments = Json::object()});
    const auto elapsed = SteadyClock::now() - start;
    if (envelope.value("ok", false) != true) {
      state.SkipWithError(envelope.dump().c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    times.push_back(std::chrono::duration<double, std::nano>(elapsed).count());
  }
  bench::report_percentiles(state, std::move(times));
}

BENCHMARK(roundtrip_ours)
    ->Name("host_request_roundtrip/ours")
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2);
BENCHMARK(roundtrip_peer)
    ->Name("host_request_roundtrip/peer")
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2);

}  // namespace
