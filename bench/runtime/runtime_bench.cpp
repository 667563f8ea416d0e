// Tool calls to the stand-in runtime from our McpConnection against the MCP
// SDK's own client (sdk_client.mjs) calling the same server code in the same
// run: the round trip of one call (with its p50 and p99), and a stream of
// calls with 32 in flight. Each side times its own calls; each talks to its
// own instance of the stand-in.

#include <stdio.h>

#include <algorithm>
#include <cstdlib>
#include <deque>

#include <benchmark/benchmark.h>

#include "common/json_policy.h"
#include "common/subprocess.h"
#include "runtime/mcp_client.h"

#include "percentiles.h"

namespace {

using namespace std::chrono_literals;
using mcp_client::McpConnection;
using SteadyClock = std::chrono::steady_clock;

// kInFlight and kStreamCalls feed both stream benchmarks, so the two sides carry the same load.
// kPeerBatch concerns the peer's round trips only: it is how many calls one command to the SDK
// client covers.
constexpr int kInFlight = 32;
constexpr int kStreamCalls = 3200;
constexpr int kPeerBatch = 256;

// Ends the whole process, where SkipWithError would end just the benchmark at hand.
[[noreturn]] void give_up(std::string_view why) {
  fmt::print(stderr, "runtime_bench: {}\n", why);
  std::exit(1);
}

// Built on the first use and then shared, so later timed calls do not pay for building the object.
const Json& call_params() {
  static const Json params = {{"arguments", Json::object()}, {"name", "get_project_info"}};
  return params;
}

// Spawned and initialized once, by whichever benchmark asks first. Both of ours fetch it before
// their loops, so start-up stays outside the timings, and the repeated runs by which the library
// finds an iteration count reuse the same process.
McpConnection& ours() {
  static const std::shared_ptr<McpConnection> connection = [] {
    auto spawned = McpConnection::spawn({.program = CORVI_NODE,
                                         .args = {CORVI_STAND_IN_RUNTIME_DIR "/src/runtime/main.js"},
                                         .cwd = CORVI_STAND_IN_RUNTIME_DIR,
                                         .label = "stand-in runtime"},
                                        {.log = [](std::string_view) {}});
    if (!spawned) give_up(spawned.error());
    if (auto ready = (*spawned)->initialize("0.10.0", 60s); !ready) give_up(ready.error().message());
    return *spawned;
  }();
  return *connection;
}

// The SDK client in its own Node.js process, driven over its stdin and stdout.
class Peer {
 public:
  // Returns only after the script has printed "ready", so no command is sent before that.
  Peer() {
    auto child = subprocess::spawn({.argv = {CORVI_NODE, CORVI_SDK_CLIENT_SCRIPT, CORVI_STAND_IN_RUNTIME_DIR},
                                    .in = subprocess::Stdio::Pipe,
                                    .out = subprocess::Stdio::Pipe,
                                    .new_process_group = true});
    if (!child) give_up(child.error().message());
    child_.emplace(std::move(*child));
    // Each stream takes over its descriptor, hence the release(). A pipe runs one way, so writing
    // and reading need a stream each.
    to_ = ::fdopen(child_->stdin_fd().release(), "w");
    from_ = ::fdopen(child_->stdout_fd().release(), "r");
    if (read_line() != "ready") give_up("the SDK client did not start");
  }

  // One time per call in nanoseconds, as the script measured them; writing the command and parsing
  // its answer are not part of them.
  std::vector<double> roundtrip(int calls) {
    return command(fmt::format("roundtrip {}", calls)).get<std::vector<double>>();
  }
  double stream(int calls, int in_flight) {
    return command(fmt::format("flight {} {}", calls, in_flight)).get<double>();
  }

 private:
  // One line out, one line back. The flush is needed because stdio buffers a pipe in full: without
  // it the command could stay here while read_line() waits for its answer.
  Json command(const std::string& line) {
    fmt::print(to_, "{}\n", line);
    std::fflush(to_);
    auto answer = json_policy::parse(read_line());
    if (!answer) give_up("the SDK client answered " + answer.error());
    return *answer;
  }

  // End of file ends the line just as a newline does, so a script that died at once gives an empty
  // line, which is not "ready". `c` is an int to keep EOF apart from the byte 0xFF.
  std::string read_line() {
    std::string line;
    for (int c; (c = std::fgetc(from_)) != EOF && c != '\n';)
      line.push_back(static_cast<char>(c));
    return line;
  }

  std::optional<subprocess::Child> child_;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

// The first call may fall inside a benchmark's loop; with manual time that start-up does not
// count.
Peer& peer() {
  static Peer* instance = new Peer();  // left running to the end of the run
  return *instance;
}

double seconds(SteadyClock::duration elapsed) {
  return std::chrono::duration<double>(elapsed).count();
}

void roundtrip_ours(benchmark::State& state) {
  McpConnection& connection = ours();
  std::vector<double> times;
  for (auto _ : state) {
    const auto start = SteadyClock::now();
    auto answer = connection.request("tools/call", call_params(), 60s);
    const auto elapsed = SteadyClock::now() - start;
    if (!answer) {
      state.SkipWithError(answer.error().message().c_str());
      // SkipWithError only marks the run as failed; the loop has to be left by hand.
      break;
    }
    state.SetIterationTime(seconds(elapsed));
    times.push_back(std::chrono::duration<double, std::nano>(elapsed).count());
  }
  bench::report_percentiles(state, std::move(times));
}

void roundtrip_peer(benchmark::State& state) {
  std::deque<double> batch;
  std::vector<double> times;
  for (auto _ : state) {
    // Each iteration uses up one time from the batch, and an empty batch fetches 256 more. 300
    // iterations thus send two commands and drop the last 212 times.
    if (batch.empty()) {
      const auto more = peer().roundtrip(kPeerBatch);
      batch.assign(more.begin(), more.end());
    }
    state.SetIterationTime(batch.front() / 1e9);
    times.push_back(batch.front());
    batch.pop_front();
  }
  bench::report_percentiles(state, std::move(times));
}

// kStreamCalls calls, a new one sent as soon as one of the 32 answers.
void stream_ours(benchmark::State& state) {
  McpConnection& connection = ours();
  for (auto _ : state) {
    const auto start = SteadyClock::now();
    std::deque<mcp_client::Reply> window;
    int sent = 0;
    // Runs on after the last send until the window is empty, so the time covers all 3200 answers.
    while (sent < kStreamCalls || !window.empty()) {
      while (sent < kStreamCalls && window.size() < kInFlight) {
        auto reply = connection.send_request(connection.next_request_id(), "tools/call", call_params());
        if (!reply) give_up(reply.error().message());
        window.push_back(std::move(*reply));
        ++sent;
      }
      // Waits for the oldest request. A later one that has already answered keeps its place in the
      // window until its turn.
      auto answer = window.front().recv();
      if (!answer || !*answer) give_up("a call of the stream failed");
      window.pop_front();
    }
    state.SetIterationTime(seconds(SteadyClock::now() - start));
  }
  // Turns the time into calls per second: 10 iterations count as 32,000 items.
  state.SetItemsProcessed(state.iterations() * kStreamCalls);
}

void stream_peer(benchmark::State& state) {
  for (auto _ : state)
    state.SetIterationTime(peer().stream(kStreamCalls, kInFlight) / 1e9);
  state.SetItemsProcessed(state.iterations() * kStreamCalls);
}

// UseManualTime makes the library take the times given to SetIterationTime, so each iteration must
// set one. MinTime is in seconds.
BENCHMARK(roundtrip_ours)
    ->Name("tool_call_roundtrip/ours")
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2);
BENCHMARK(roundtrip_peer)
    ->Name("tool_call_roundtrip/peer")
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2);
BENCHMARK(stream_ours)
    ->Name("tool_calls_32_in_flight/ours")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);
BENCHMARK(stream_peer)
    ->Name("tool_calls_32_in_flight/peer")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);

}  // namespace
