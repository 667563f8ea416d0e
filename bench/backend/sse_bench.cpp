// SseDecoder against the npm package eventsource-parser (run by node, fed the
// same bytes in the same chunks through TextDecoder), in the same run:
//   stream_100mib_16k    a 100 MiB stream of delta events in 16 KiB chunks
//   single_event_8mib    one 8 MiB event in 1,460-byte pieces (must stay linear;
//                        single_event_32mib/ours is the same at four times the size)
// Counters: events decoded and the growth of the peak resident set while
// decoding, in KiB.
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/sse.h"
#include "common/subprocess.h"

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

// Built exactly as sse_input.mjs builds it.
std::string make_stream(std::size_t bytes) {
  std::string out;
  // The loop below stops only once the target is passed, so the last event overshoots it. An event
  // here is about 150 bytes, and the 256 spare bytes take it without a reallocation.
  out.reserve(bytes + 256);
  for (std::size_t sequence = 0; out.size() < bytes; ++sequence) {
    // The doubled braces are fmt's escape for single ones. The text holds multi-byte UTF-8
    // characters, so a chunk boundary can fall inside a character.
    out += fmt::format(
        "event: response.output_text.delta\ndata: {{\"delta\":\"Corvi streams a reply \xE2\x80\x94 "
        "\xE6\xB5\x81\xE5\xBC\x8F\xE5\x9B\x9E\xE5\xA4\x8D "
        "{}\",\"sequence\":{},\"type\":\"response.output_text.delta\"}}\n\n",
        sequence, sequence);
  }
  // Cuts to the exact length, which may leave the last event without its closing blank line; that
  // tail reaches the decoder's finish().
  out.resize(bytes);
  return out;
}

// The quotes make the payload a JSON string. The framing adds 10 bytes, so 8 MiB of payload gives
// 8,388,618 bytes of input.
std::string make_single(std::size_t bytes) {
  return "data: \"" + std::string(bytes, 'x') + "\"\n\n";
}

// The kernel reports a high-water mark, in KiB on Linux. It does not fall when memory is freed, so
// a difference of two readings shows only growth past the earlier peak, and an iteration that
// stays under it reads 0.
long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void ours(benchmark::State& state, const std::string& input, std::size_t chunk) {
  for (auto _ : state) {
    const long before = peak_rss_kib();
    std::size_t events = 0;
    // Parses each block as it arrives and counts it; DoNotOptimize keeps the parse from being
    // dropped as unused.
    const auto take = [&](const std::vector<std::string>& blocks) {
      for (const std::string& block : blocks) {
        benchmark::DoNotOptimize(sse::parse_block(block));
        ++events;
      }
    };
    const auto start = std::chrono::steady_clock::now();
    // A new decoder for each iteration, made inside the timed span, so no buffered bytes carry
    // over from the iteration before.
    sse::SseDecoder decoder;
    // substr shortens the last piece. The 8 MiB event in 1,460-byte pieces takes 5,746 pushes, the
    // last of 918 bytes.
    for (std::size_t at = 0; at < input.size(); at += chunk)
      take(decoder.push(std::string_view(input).substr(at, chunk)));
    take(decoder.finish());
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    // Counters are assigned, not added up, so the report shows the last iteration's values.
    state.counters["events"] = static_cast<double>(events);
    state.counters["peak_rss_growth_kib"] = static_cast<double>(peak_rss_kib() - before);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

// Each iteration starts a new node process, but the time and memory recorded are the ones the
// script prints, not the wall time of the process.
void peer(benchmark::State& state, const char* which, std::size_t input_bytes) {
  for (auto _ : state) {
    auto output = subprocess::run({.argv = {CORVI_NODE, CORVI_SSE_PEER_SCRIPT, which}},
                                  {.timeout = std::chrono::minutes(5)});
    // With exceptions off, bad JSON gives a discarded value, and a failed run gives null. Neither
    // is an object, so the one check below catches both.
    const auto parsed = output ? nlohmann::json::parse(output->out, nullptr, false) : nlohmann::json();
    if (!parsed.is_object()) {
      state.SkipWithError(output ? output->err.c_str() : "node did not start");
      return;
    }
    state.SetIterationTime(parsed["ns"].get<double>() / 1e9);
    state.counters["events"] = parsed["events"].get<double>();
    state.counters["peak_rss_growth_kib"] = parsed["peakRssKiB"].get<double>();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input_bytes));
}

const std::string& stream_input() {
  static const std::string input = make_stream(100 * kMiB);
  return input;
}

void stream_ours(benchmark::State& state) {
  ours(state, stream_input(), 16 * 1024);
}
void stream_peer(benchmark::State& state) {
  peer(state, "stream", 100 * kMiB);
}
void single_ours(benchmark::State& state) {
  static const std::string input = make_single(8 * kMiB);
  ours(state, input, 1460);
}
void single_peer(benchmark::State& state) {
  peer(state, "single", 8 * kMiB);
}
// Set against the 8 MiB case: linear decoding takes about four times as long here, quadratic
// decoding about sixteen.
void single_large_ours(benchmark::State& state) {
  static const std::string input = make_single(32 * kMiB);
  ours(state, input, 1460);
}

BENCHMARK(stream_ours)
    ->Name("stream_100mib_16k/ours")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(stream_peer)
    ->Name("stream_100mib_16k/peer")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(single_ours)
    ->Name("single_event_8mib/ours")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(single_peer)
    ->Name("single_event_8mib/peer")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(single_large_ours)
    ->Name("single_event_32mib/ours")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
