#pragma once
// Page scripts that the test host and the bare web-view peer of the desktop
// benchmarks run the same way: bodies of async functions, each answering a
// text.

#include <string_view>

namespace page_probes {

// Resolves once the page has painted twice after it loaded.
inline constexpr std::string_view kPainted = R"js(
  await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
  return "painted";
)js";

// Times `n` round trips through `call(i)` (both defined before this body)
// after 20 untimed ones; answers {"p50": ms, "p99": ms}.
inline constexpr std::string_view kRoundTrips = R"js(
  for (let i = 0; i < 20; i++) await call(i);
  const times = [];
  for (let i = 0; i < n; i++) {
    const start = performance.now();
    await call(i);
    times.push(performance.now() - start);
  }
  times.sort((a, b) => a - b);
  return JSON.stringify({ p50: times[Math.floor(n * 0.5)], p99: times[Math.floor(n * 0.99)] });
)js";

}  // namespace page_probes
