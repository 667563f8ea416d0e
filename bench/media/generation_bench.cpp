// The media downloader and the GLB check against their floors.
//
// download: 100 MiB from the fake server's object store on loopback, held in
// memory under a 100 MiB cap, against `curl -o /dev/null` of the same URL.
// The server runs in a child process so that this process's peak memory is
// the download's alone; "peak_MiB" is its growth over the resident size
// before the call.
//
// glb: the check of a model whose JSON chunk holds 10,000 nodes against
// parsing that chunk alone with the strict reader.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include <fmt/format.h>

#include "backend/media_download.h"
#include "common/http.h"
#include "common/json_policy.h"
#include "common/subprocess.h"
#include "fakes/fake_corvi_server/fake_corvi_server.h"
#include "forked_server.h"
#include "media/three_d.h"

namespace {

constexpr std::size_t kBody = std::size_t{100} << 20;
constexpr std::size_t kNodes = 10'000;

// The fake server in a child process, serving "body" of kBody bytes.
const std::string& body_url() {
  static const std::string url = bench::forked_server({}, [](auto& server) {
    std::string bytes(kBody, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<char>(i * 7 + i / 4093);
    server.put_object("body", std::move(bytes));
    return server.object_url("body");
  });
  return url;
}

std::size_t status_bytes(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field)) return std::stoull(line.substr(field.size() + 1)) * 1024;
  return 0;
}

void download_ours(benchmark::State& state) {
  const std::string& url = body_url();
  double peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from what is resident now
    const std::size_t before = status_bytes("VmRSS:");
    state.ResumeTiming();
    auto bytes = media_download::download_bytes(url, kBody);
    if (!bytes || bytes->size() != kBody) {
      state.SkipWithError(bytes ? "short body" : bytes.error().c_str());
      return;
    }
    state.PauseTiming();
    peak = std::max(peak, static_cast<double>(status_bytes("VmHWM:") - before) / (1 << 20));
    bytes->clear();
    bytes->shrink_to_fit();
    state.ResumeTiming();
  }
  state.counters["peak_MiB"] = peak;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBody));
}

void download_curl(benchmark::State& state) {
  const std::string& url = body_url();
  subprocess::Options options;
  options.argv = {"curl", "-sS", "-o", "/dev/null", url};
  for (auto _ : state) {
    auto output = subprocess::run(options);
    if (!output || output->status != subprocess::ExitStatus::exited(0)) {
      state.SkipWithError("curl failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBody));
}

// A root over kNodes - 1 children, each placing the one mesh anew.
std::string model() {
  std::string nodes = R"({"children":[)";
  for (std::size_t i = 1; i < kNodes; ++i)
    nodes += fmt::format("{}{}", i > 1 ? "," : "", i);
  nodes += "]}";
  for (std::size_t i = 1; i < kNodes; ++i)
    nodes +=
        fmt::format(R"(,{{"mesh":0,"name":"part-{}","translation":[{},{},{}],"rotation":[0,0.7071,0,0.7071],)"
                    R"("scale":[1,1,1]}})",
                    i, i % 100, i / 100, 0.5);
  return fake_corvi_server::glb(
      R"({"accessors":[{"count":36,"min":[-1,-1,-1],"max":[1,1,1],"type":"VEC3"}],"asset":{"version":"2.0"},)"
      R"("meshes":[{"primitives":[{"attributes":{"POSITION":0}}]}],"nodes":[)" +
      nodes + R"(],"scene":0,"scenes":[{"nodes":[0]}]})");
}

const std::string& glb() {
  static const std::string bytes = model();
  return bytes;
}

void glb_ours(benchmark::State& state) {
  for (auto _ : state) {
    auto metadata = three_d::glb_metadata(glb());
    if (!metadata) {
      state.SkipWithError(metadata.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(metadata);
  }
}

void glb_parse_only(benchmark::State& state) {
  const std::string_view chunk = std::string_view(glb()).substr(20);
  for (auto _ : state) {
    auto parsed = json_policy::parse(chunk);
    if (!parsed) {
      state.SkipWithError(parsed.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(parsed);
  }
}

}  // namespace

BENCHMARK(download_ours)->Name("download_100MiB/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(download_curl)->Name("download_100MiB/peer")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(glb_ours)->Name("glb_10000_nodes/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(glb_parse_only)->Name("glb_10000_nodes/peer")->Unit(benchmark::kMillisecond)->UseRealTime();
