// The sidecar channel end to end, against the fake sidecar (Node.js).
//
// flood: the sidecar writes 20,000 streamed answer pieces as fast as the pipe
// takes them, then the turn's end; ours is the channel from the child's stdout
// through the reader, the piece joining, the session host and the event sink,
// timed to the turn's end at the sink (the joined pieces are fewer than those
// written, so counting them would wait for ever); the peer is a bare relay of
// the same child: read each line, parse it, hand it on. The ratio is the
// channel's cost on top of relaying (pieces per second are in the counters).
//
// round_trip: one turn line written and its one event back at the sink;
// p50 and p99 of the round trip are in the counters.

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/fd_io.h"
#include "common/json_policy.h"
#include "common/subprocess.h"
#include "harness/harness_sidecar.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
// Longer than any case takes on a busy machine: what has not come by then never will.
constexpr auto kPatience = 60s;

[[noreturn]] void give_up(std::string_view why) {
  fmt::print(stderr, "harness_channel_bench: {}\n", why);
  std::fflush(nullptr);
  std::_Exit(1);  // the channel's threads may be stuck: no destructors
}

constexpr int kFlood = 20'000;
constexpr const char* kEmitOne =
    R"(!emit [{"type":"assistant.delta","sessionId":"$SESSION","generation":"$GEN","runId":"$RUN","payload":{"delta":"hi"}}])";

// Counts the events that reach the sink, and the turn ends among them. Only
// the event that completes the awaited count wakes the waiter: a wake-up per
// event would be the sink's cost, a thread switch the relay does not pay, not
// the channel's.
struct Sink {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t events = 0;
  std::uint64_t awaited = 0;
  std::uint64_t turns_ended = 0;
  std::uint64_t awaited_turns = 0;

  void push(const Json& event) {
    const bool turn_end =
        json_policy::text_equals(json_policy::member_or_null(event, "type"), "turn.completed");
    bool reached = false;
    {
      const std::lock_guard lock(mutex);
      reached = ++events == awaited || (turn_end && ++turns_ended == awaited_turns);
    }
    if (reached) changed.notify_all();
  }
  std::uint64_t turns() {
    const std::lock_guard lock(mutex);
    return turns_ended;
  }
  void wait_for_turns(std::uint64_t total) {
    await(&Sink::turns_ended, &Sink::awaited_turns, total, "turn ends");
  }
  std::uint64_t count() {
    const std::lock_guard lock(mutex);
    return events;
  }
  void wait_for(std::uint64_t total) { await(&Sink::events, &Sink::awaited, total, "events"); }

 private:
  void await(std::uint64_t Sink::*counted, std::uint64_t Sink::*target, std::uint64_t total,
             std::string_view what) {
    std::unique_lock lock(mutex);
    this->*target = total;
    if (!changed.wait_for(lock, kPatience, [&] { return this->*counted >= total; }))
      give_up(fmt::format("{} {} reached the sink of {} awaited", this->*counted, what, total));
  }
};

harness_sidecar::LaunchSpec fake_sidecar() {
  auto launch = harness_sidecar::launch({CORVI_NODE, "runtime.js"}, CORVI_FAKE_SIDECAR);
  if (!launch) give_up(launch.error());
  return *launch;
}

Json turn(int run, std::string prompt) {
  return {{"type", "turn.send"},
          {"sessionId", "s1"},
          {"runId", fmt::format("r{}", run)},
          {"prompt", prompt},
          {"model", "m"}};
}

// The channel: a started manager with one open session.
struct Ours {
  Ours() {
    if (!manager->start(
            fake_sidecar(), [this](const Json& event) { sink.push(event); }, std::nullopt, std::nullopt) ||
        !manager->send(Json{{"type", "session.start"}, {"config", {{"sessionId", "s1"}}}}))
      give_up("the sidecar did not start");
    sink.wait_for(1);
  }
  ~Ours() { manager->shutdown(); }
  void send(const Json& line) {
    if (!manager->send(line)) give_up("a line was not sent");
  }

  Sink sink;
  std::shared_ptr<harness_sidecar::HarnessManager> manager = harness_sidecar::HarnessManager::create();
};

// The bare relay: the same child, its lines parsed and handed on.
struct Peer {
  Peer() {
    const auto launch = fake_sidecar();
    subprocess::Options options;
    options.argv = {launch.program, launch.args[0]};
    options.in = options.out = subprocess::Stdio::Pipe;
    child.emplace(std::move(*subprocess::spawn(options)));
    reader.emplace(child->stdout_fd().get());
    send(Json{{"type", "session.start"},
              {"sessionId", "s1"},
              {"generation", 1},
              {"config", {{"sessionId", "s1"}}}});
    receive(1);
  }
  void send(const Json& line) {
    if (!fd_io::write_all(child->stdin_fd().get(), json_policy::canonical(line) + "\n"))
      give_up("the relay could not write");
  }
  void receive(int count) {
    std::string line;
    for (int i = 0; i < count; ++i) {
      if (!reader->read_line(line, harness_sidecar::kMaxLineBytes + 1).value_or(false))
        give_up("the relay's child ended");
      auto event = json_policy::parse(line);
      benchmark::DoNotOptimize(json_policy::canonical(*event));
    }
  }

  std::optional<subprocess::Child> child;
  std::optional<fd_io::LineReader> reader;
};

template <class Side>
void flood(benchmark::State& state) {
  Side side;
  int run = 0;
  for (auto _ : state) {
    if constexpr (std::is_same_v<Side, Ours>) {
      const std::uint64_t before = side.sink.turns();
      side.send(turn(++run, fmt::format("!stream {} 0", kFlood)));
      side.sink.wait_for_turns(before + 1);
    } else {
      side.send(turn(++run, fmt::format("!stream {} 0", kFlood)));
      side.receive(kFlood + 1);
    }
  }
  state.counters["pieces_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kFlood, benchmark::Counter::kIsRate);
}

template <class Side>
void round_trip(benchmark::State& state) {
  Side side;
  std::vector<double> micros;
  int run = 0;
  for (auto _ : state) {
    const auto started = Clock::now();
    if constexpr (std::is_same_v<Side, Ours>) {
      const std::uint64_t before = side.sink.count();
      side.send(turn(++run, kEmitOne));
      side.sink.wait_for(before + 1);
    } else {
      side.send(turn(++run, kEmitOne));
      side.receive(1);
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
  }
  std::ranges::sort(micros);
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}

BENCHMARK(flood<Ours>)->Name("flood/ours")->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(flood<Peer>)->Name("flood/peer")->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(round_trip<Ours>)
    ->Name("round_trip/ours")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(500);
BENCHMARK(round_trip<Peer>)
    ->Name("round_trip/peer")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(500);

}  // namespace
