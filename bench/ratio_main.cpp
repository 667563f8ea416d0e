#include "ratio.h"

#include <iostream>
#include <map>
#include <optional>
#include <utility>

#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

namespace ratio {
namespace {

// {case, side} of a name holding an "ours" or "peer" component; the case is the
// name without that component, so arguments after it stay part of the case.
std::optional<std::pair<std::string, std::string>> split_side(const std::string& name) {
  for (const char* side : {"ours", "peer"}) {
    const std::string component = std::string("/") + side;
    for (std::size_t at = name.find(component); at != std::string::npos; at = name.find(component, at + 1)) {
      const std::size_t end = at + component.size();
      if (end == name.size() || name[end] == '/')
        return std::pair(name.substr(0, at) + name.substr(end), side);
    }
  }
  return std::nullopt;
}

// Shows the normal console output and keeps every run's real time.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal, as the library's own console output does.
  RecordingReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      if (run.error_occurred) {
        failures.push_back(fmt::format("{}: could not run: {}", run.run_name.str(), run.error_message));
        continue;
      }
      const double ns = run.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
      timings.push_back({run.run_name.str(), ns});
    }
  }

  std::vector<Timing> timings;
  std::vector<std::string> failures;
};

}  // namespace

std::vector<std::string> ratio_lines(const std::vector<Timing>& timings) {
  struct Case {
    std::optional<double> ns[2];  // ours, peer
  };
  std::vector<std::string> order;
  std::map<std::string, Case> cases;
  for (const Timing& timing : timings) {
    const auto split = split_side(timing.name);
    if (!split) continue;
    const bool ours = split->second == "ours";
    Case& c = cases[split->first];
    if (ours && !c.ns[0]) order.push_back(split->first);
    std::optional<double>& ns = c.ns[ours ? 0 : 1];
    ns = std::min(ns.value_or(timing.ns), timing.ns);
  }
  std::vector<std::string> lines;
  for (const std::string& name : order) {
    const Case& c = cases.at(name);
    if (!c.ns[1]) continue;
    lines.push_back(fmt::format("{}: ours/peer = {:.2f} (ours {:.0f} ns, peer {:.0f} ns)", name,
                                *c.ns[0] / *c.ns[1], *c.ns[0], *c.ns[1]));
  }
  return lines;
}

}  // namespace ratio

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ratio::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (const std::string& line : ratio::ratio_lines(reporter.timings))
    std::cout << line << '\n';
  // A side that could not run leaves its case without a ratio: say so and fail.
  for (const std::string& failure : reporter.failures)
    std::cerr << failure << '\n';
  return reporter.failures.empty() ? 0 : 1;
}
