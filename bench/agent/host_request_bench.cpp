// A host request's round trip against the bare runtime call it ends in. ours:
// the sidecar writes a "tool.invoke" line aimed at the runtime and times it to
// the "tool.result" line it reads back (host_sidecar.mjs), through the whole
// application on the headless backend: the harness reader, the session host
// with its trace, the activity record emitted to the windows as the product
// emits it, the host executor, the agent tool path and the stand-in runtime.
// peer: the same tool called on the same runtime connection with
// SidecarManager::call_tool. relay: the floor under ours, a bare relay between
// another pair of the same two Node.js programs, so what is left between it
// and ours is the application's. p50 and p99 are given for each.

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>

#include <benchmark/benchmark.h>

#include "agent/host_executor.h"
#include "common/fd_io.h"
#include "common/subprocess.h"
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

// The application's home for the whole run. It is removed when the run ends,
// while the application itself is left running (host()).
Home& home() {
  static Home instance;
  return instance;
}

class Host {
 public:
  Host() {
    auto launch = harness_sidecar::launch({CORVI_NODE, "runtime-entry.js"}, CORVI_HOST_SIDECAR);
    if (!launch) give_up(launch.error());
    app_.controls().on_event([this](const framework::EmittedEvent& emitted) { take(emitted); });
    manager_.set_executor(harness_execution::executor(app_.handle()));
    // As when the interface starts a session: its records go to the windows
    // and its trace is kept.
    manager_.with_host([&](harness_host::HarnessHost& host) {
      host.set_trace_root(home_.dir / ".corvi-files" / "cache" / "traces");
    });
    const Status started = manager_.start(
        *launch,
        [app = app_.handle()](const Json& record) {
          [[maybe_unused]] const Status sent = app.emit("corvi-harness-event", record);
        },
        std::nullopt, std::nullopt);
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
  // Only the records waited for wake the waiter, as the interface's own work
  // on the others is not on the sidecar's path.
  void take(const framework::EmittedEvent& emitted) {
    const std::string* type = json_policy::text(json_policy::member_or_null(emitted.payload, "type"));
    if (emitted.event != "corvi-harness-event" || type == nullptr ||
        (*type != "session.ready" && *type != "turn.completed"))
      return;
    {
      const std::lock_guard lock(mutex_);
      records_.push_back(emitted.payload);
    }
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

  Home& home_ = home();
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

// One Node.js program on pipes, read and written a line at a time.
class Program {
 public:
  Program(std::vector<std::string> argv, std::optional<std::filesystem::path> cwd) {
    auto child = subprocess::spawn({.argv = std::move(argv),
                                    .cwd = std::move(cwd),
                                    .in = subprocess::Stdio::Pipe,
                                    .out = subprocess::Stdio::Pipe});
    if (!child) give_up(child.error().message());
    child_.emplace(std::move(*child));
    reader_.emplace(child_->stdout_fd().get());
  }
  void send(std::string line) {
    line.push_back('\n');
    if (const Status written = fd_io::write_all(child_->stdin_fd().get(), line); !written)
      give_up(written.error());
  }
  Json next() {
    std::string line;
    if (const auto read = reader_->read_line(line, std::size_t{1} << 20); !read || !*read)
      give_up("a program of the relay ended");
    auto parsed = json_policy::parse(line);
    if (!parsed) give_up(parsed.error());
    return std::move(*parsed);
  }

 private:
  std::optional<subprocess::Child> child_;
  std::optional<fd_io::LineReader> reader_;
};

// The floor: this thread reads each "tool.invoke" of the sidecar, writes its
// tools/call to the runtime, reads the answer and writes its "tool.result".
class Relay {
 public:
  Relay() {
    runtime_.send(R"({"id":0,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
                  R"("clientInfo":{"name":"relay","version":"0"},"protocolVersion":"2025-06-18"}})");
    runtime_.next();
    runtime_.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    sidecar_.send(R"({"type":"session.start","generation":1,"config":{"sessionId":"relay"}})");
    sidecar_.next();
  }

  std::vector<double> rounds(int count) {
    sidecar_.send(Json{{"type", "turn.send"},
                       {"sessionId", "relay"},
                       {"runId", fmt::format("relay-{}", ++turns_)},
                       {"prompt", fmt::format("rounds {}", count)}}
                      .dump());
    for (;;) {
      const Json line = sidecar_.next();
      const Json& payload = line["payload"];
      if (line["type"] == "turn.completed") return payload["output"]["times"].get<std::vector<double>>();
      runtime_.send(Json{{"id", ++calls_},
                         {"jsonrpc", "2.0"},
                         {"method", "tools/call"},
                         {"params", {{"arguments", payload["arguments"]}, {"name", payload["toolName"]}}}}
                        .dump());
      Json answer = runtime_.next();
      sidecar_.send(
          Json{{"type", "tool.result"},
               {"sessionId", "relay"},
               {"generation", 1},
               {"requestId", payload["requestId"]},
               {"output", {{"ok", true}, {"result", std::move(answer["result"]["structuredContent"])}}}}
              .dump());
    }
  }

 private:
  Program sidecar_{{CORVI_NODE, CORVI_HOST_SIDECAR}, std::nullopt};
  Program runtime_{{CORVI_NODE, CORVI_STAND_IN_RUNTIME_DIR "/src/runtime/main.js"},
                   CORVI_STAND_IN_RUNTIME_DIR};
  int turns_ = 0;
  std::int64_t calls_ = 0;
};

// The times a sidecar took, `kBatch` requests to a turn.
template <class Side>
void sidecar_timed(benchmark::State& state, Side& side) {
  std::deque<double> batch;
  std::vector<double> times;
  for (auto _ : state) {
    if (batch.empty()) {
      const auto more = side.rounds(kBatch);
      batch.assign(more.begin(), more.end());
    }
    state.SetIterationTime(batch.front() / 1e9);
    times.push_back(batch.front());
    batch.pop_front();
  }
  bench::report_percentiles(state, std::move(times));
}

void roundtrip_ours(benchmark::State& state) {
  sidecar_timed(state, host());
}

void roundtrip_relay(benchmark::State& state) {
  static Relay* relay = new Relay();  // left running to the end of the run
  sidecar_timed(state, *relay);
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
BENCHMARK(roundtrip_relay)
    ->Name("host_request_roundtrip/relay")
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2);

}  // namespace
