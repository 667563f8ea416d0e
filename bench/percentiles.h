#pragma once
// Latency percentiles of one benchmark run, reported beside its mean.

#include <algorithm>
#include <cstddef>
#include <vector>

#include <benchmark/benchmark.h>

namespace bench {

// Counters "p50_us" and "p99_us" from the per-iteration times in nanoseconds.
inline void report_percentiles(benchmark::State& state, std::vector<double> ns) {
  if (ns.empty()) return;
  std::ranges::sort(ns);
  const auto at = [&](double q) {
    return ns[std::min(ns.size() - 1, static_cast<std::size_t>(q * ns.size()))];
  };
  state.counters["p50_us"] = at(0.50) / 1000;
  state.counters["p99_us"] = at(0.99) / 1000;
}

}  // namespace bench
