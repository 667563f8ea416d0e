// Wall time of whole corvi-core-tools-cli runs, each beside a standard tool
// doing the same work in the same run:
//   view_image  four 12-megapixel JPEGs fitted to 768 pixels / vipsthumbnail
//   read_skill  one Skill read through the catalogue / cat of its SKILL.md
//   start-up    a request for no tool / cat of empty input

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include "common/json_policy.h"
#include "common/subprocess.h"
#include "photos.h"

namespace {

namespace fs = std::filesystem;

// Four photo-sized JPEGs with smooth colour and grain, a Skill catalogue of a
// dozen Skills, and the requests for them; removed at exit.
struct Fixture {
  Fixture();
  // The error_code overload keeps a failed removal from throwing out of a destructor, which would
  // terminate the program.
  ~Fixture() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  // A copy would remove the same folder in its own destructor, while the first object still needed
  // it.
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

  fs::path dir;
  std::vector<std::string> photos;
  std::string skill_md;
  // Serialized once here, so building the JSON stays out of the timed loop.
  std::string view_request, skill_request, no_tool_request;
};

Fixture::Fixture() {
  Fixture& f = *this;
  // mkdtemp writes the folder's real name over the six X characters, so the pattern has to be a
  // mutable buffer.
  std::string pattern = (fs::temp_directory_path() / "corvi-cli-bench-XXXXXX").string();
  f.dir = ::mkdtemp(pattern.data());
  f.photos = bench::write_photos(f.dir, 4);
  const fs::path skills = f.dir / "resources/CorviSkills";
  // Only skill-7 is requested; the other eleven make the catalogue more than a single entry.
  for (int i = 0; i < 12; ++i) {
    fs::create_directories(skills / ("skill-" + std::to_string(i)));
    std::string text = "---\nname: skill-" + std::to_string(i) +
                       "\ndescription: Animates layers\nversion: 1.0\n---\n```corvi\ndisplayName: Skill\n"
                       "summary: Does one thing well\ndomains: [motion, text]\nexecution:\n  type: script\n"
                       "  scripts:\n    - main.jsx\n```\n";
    for (int line = 0; line < 200; ++line)
      text +=
          "Step " + std::to_string(line) + ": select the layer, set its keyframes and check the result.\n";
    // The temporary stream closes at the end of this statement, so the file is written out before
    // a run can read it.
    std::ofstream(skills / ("skill-" + std::to_string(i)) / "SKILL.md") << text;
    if (i == 7) f.skill_md = (skills / "skill-7/SKILL.md").string();
  }
  fs::create_directories(skills / "skill-7/references");
  std::ofstream(skills / "skill-7/references/guide.md") << "guide";
  const std::string app_data = (f.dir / "app").string(), resources = (f.dir / "resources").string();
  f.view_request = Json{{"tool", "view_image"}, {"args", Json{{"paths", f.photos}}}}.dump();
  // The name must stay that of the folder behind skill_md, so that both sides read the same Skill.
  f.skill_request = Json{
      {"tool", "corvi_read_skill"},
      {"args", Json{{"name", "skill-7"}}},
      {"appDataDir", app_data},
      {"resourceDir",
       resources}}.dump();
  f.no_tool_request = Json{{"tool", ""}, {"appDataDir", app_data}, {"resourceDir", resources}}.dump();
}

const Fixture& fixture() {
  // Built on the first call. The callers fetch their request or paths before entering run's loop,
  // so this setup is not timed.
  static const Fixture fixture;
  return fixture;
}

void run(benchmark::State& state, std::vector<std::string> argv, std::string_view input) {
  // Writing to a child that has already ended would otherwise raise SIGPIPE, whose default action
  // kills the whole benchmark.
  subprocess::ignore_sigpipe();
  subprocess::Options options;
  options.argv = std::move(argv);
  subprocess::RunLimits limits;
  // 64 << 20 is 67,108,864 bytes, or 64 MiB.
  limits.max_output_bytes = std::size_t{64} << 20;
  // Each iteration is one whole process, so its start, its work and the collecting of its output
  // all count.
  for (auto _ : state) {
    auto output = subprocess::run(options, limits, input);
    // A run that gives no result and one that exits unsuccessfully both end the case, so a quick
    // failure is not reported as a fast time.
    if (!output || !output->status.success()) {
      state.SkipWithError("the run failed");
      return;
    }
    benchmark::DoNotOptimize(output->out.data());
  }
}

void view_image_ours(benchmark::State& state) {
  run(state, {CORE_TOOLS_CLI_PROGRAM}, fixture().view_request);
}

void view_image_peer(benchmark::State& state) {
  std::vector<std::string> argv = {"vipsthumbnail", "--size", "768"};
  argv.insert(argv.end(), fixture().photos.begin(), fixture().photos.end());
  // vipsthumbnail puts each input's base name in place of %s, giving one file per photo. The
  // absolute path keeps them in the fixture's folder, where later iterations overwrite them and
  // the destructor removes them.
  argv.push_back("--output=" + (fixture().dir / "thumb-%s.jpg[Q=75,strip]").string());
  run(state, std::move(argv), {});
}

void read_skill_ours(benchmark::State& state) {
  run(state, {CORE_TOOLS_CLI_PROGRAM}, fixture().skill_request);
}

void read_skill_peer(benchmark::State& state) {
  run(state, {"cat", fixture().skill_md}, {});
}

void start_up_ours(benchmark::State& state) {
  run(state, {CORE_TOOLS_CLI_PROGRAM}, fixture().no_tool_request);
}

void start_up_peer(benchmark::State& state) {
  run(state, {"cat", "/dev/null"}, {});
}

}  // namespace

// The work happens in child processes, which this process's own CPU time leaves out, so wall time
// has to drive the iteration count. The two-second minimum gives these slower image runs more
// iterations to average.
BENCHMARK(view_image_ours)->Name("view_image/ours")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(view_image_peer)->Name("view_image/peer")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(read_skill_ours)->Name("read_skill/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(read_skill_peer)->Name("read_skill/peer")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(start_up_ours)->Name("start_up/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(start_up_peer)->Name("start_up/peer")->Unit(benchmark::kMillisecond)->UseRealTime();
