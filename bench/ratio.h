#pragma once
// Side-by-side benchmarks. The two sides of one case are registered as
// "<case>/ours" and "<case>/peer" (for example BENCHMARK(f)->Name("dump/ours"));
// the main() of corvi_bench_main runs every registered benchmark, then prints
// one line per case that has both sides:
//   <case>: ours/peer = X.XX (ours N ns, peer M ns)
// from the real time per iteration of each side.

#include <string>
#include <vector>

namespace ratio {

// One finished benchmark: its full name and real time per iteration.
struct Timing {
  std::string name;
  double ns = 0;
};

// The ratio lines for the cases among `timings`, in the order their "ours"
// side appears. Of repeated runs of one name the fastest counts, being the
// least disturbed by other work on the machine.
std::vector<std::string> ratio_lines(const std::vector<Timing>& timings);

}  // namespace ratio
