// The direct attachment upload against its floor.
//
// upload_<size>: backend_upload_attachment_direct of a file in the attachment
// store (hash, presign, streamed PUT, complete) against the same two passes
// over the file at their floor: its SHA-256 (the digest the presign must
// carry, so it is taken before anything is sent) in a bare loop of 1 MiB reads
// into the hash, then `curl -T` of it to the same object store. The peer's
// "digest_ms" and "curl_ms" give the two passes apart: the transfer alone is
// ours less the digest, against curl_ms. The fake server answers the presign
// (naming the object store) and the complete; the object store is a receiver
// of its own at its floor (object_sink.h), so the transfer is bound by the
// client that sends, not by the fake server's reads. Both run in child
// processes and drop what they receive, so this process's peak memory is the
// upload's alone: "peak_MiB" is its growth over the resident size before the
// call, and it must not grow with the file. "events" counts the progress
// events of one upload. The files live under /tmp and are deleted at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "common/http.h"
#include "common/subprocess.h"
#include "common/unique_fd.h"
#include "fakes/fake_corvi_server/fake_corvi_server.h"
#include "forked_server.h"
#include "media/attachment_upload.h"
#include "object_sink.h"
#include "shell/corvi_desktop_lib.h"
#include "storage/attachment_store.h"
#include "support/headless_app.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// A home of its own for the application, set before it starts.
struct Home {
  test_support::TempDir dir{"corvi-upload-bench"};
  Home() {
    ::setenv("HOME", dir.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
  }
};

struct Fixture {
  // First: the children are forked before the application starts a thread.
  std::string store_url = bench::forked(bench::start_object_sink);
  std::string base_url = bench::forked_server({}, [this](auto& server) {
    server.script("POST", "/api/attachments/presign",
                  {.body = Json{{"attachmentId", "att_up_bench"},
                                {"upload", {{"method", "PUT"}, {"url", store_url + "/uploads/att_up_bench"}}}}
                               .dump()});
    // The object store is not the server's own, so it takes the completion on trust.
    server.script("POST", "/api/attachments/[^/]+/complete",
                  {.body = Json{{"id", "att_up_bench"}, {"status", "ready"}}.dump()});
    return server.base_url();
  });
  Home home;
  test_support::HeadlessApp app{*corvi_desktop_lib::builder({}), corvi_desktop_lib::context(),
                                corvi_desktop_lib::on_run_event};
  std::map<std::size_t, std::string> files;  // by size in MiB

  // A file of `mib` MiB in the attachment store, written once.
  const std::string& file(std::size_t mib) {
    auto& path = files[mib];
    if (!path.empty()) return path;
    const fs::path at =
        *attachment_store::attachment_root(app.handle()) / "bench" / fmt::format("{}.bin", mib);
    fs::create_directories(at.parent_path());
    std::ofstream out(at, std::ios::binary);
    std::string block(kMiB, '\0');
    for (std::size_t i = 0; i < mib; ++i) {
      for (std::size_t j = 0; j < block.size(); ++j)
        block[j] = static_cast<char>(j * 7 + i);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    out.close();
    // On disk before any run: the writeback of a file just written would
    // otherwise land in the first run that reads it, which is ours.
    const UniqueFd written(::open(at.c_str(), O_RDONLY | O_CLOEXEC));
    ::fdatasync(written.get());
    return path = at.string();
  }
};

Fixture* shared = nullptr;

Fixture& fixture() {
  if (shared == nullptr) shared = new Fixture;  // the server child ends with this process
  return *shared;
}

std::size_t status_bytes(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field)) return std::stoull(line.substr(field.size() + 1)) * 1024;
  return 0;
}

std::size_t progress_events(const test_support::HeadlessApp& app) {
  return static_cast<std::size_t>(std::ranges::count_if(
      app.events(), [](const auto& event) { return event.event == "corvi-attachment-upload-progress"; }));
}

void upload_ours(benchmark::State& state, std::size_t mib) {
  Fixture& f = fixture();
  const std::string& path = f.file(mib);
  const auto config = backend_client::BackendCommandConfig::from_json(Json{
      {"baseUrl", f.base_url}, {"installationId", "i"}, {"modelId", "m"}, {"authorizationToken", "tok"}});
  const attachment_upload::BackendAttachmentDirectUploadRequest request{.local_path = path,
                                                                        .filename = "clip.bin"};
  double peak = 0;
  std::size_t events = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from what is resident now
    const std::size_t before = status_bytes("VmRSS:");
    const std::size_t events_before = progress_events(f.app);
    state.ResumeTiming();
    const auto answer = attachment_upload::backend_upload_attachment_direct(f.app.handle(), *config, request);
    if (!answer || (*answer)["ok"] != true) {
      state.SkipWithError(answer ? answer->dump().c_str() : answer.error().c_str());
      return;
    }
    state.PauseTiming();
    peak = std::max(peak, static_cast<double>(status_bytes("VmHWM:") - before) / kMiB);
    events = progress_events(f.app) - events_before;
    state.ResumeTiming();
  }
  state.counters["peak_MiB"] = peak;
  state.counters["events"] = static_cast<double>(events);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mib * kMiB));
}

// The SHA-256 of the file at `path`: read in large pieces straight into the hash.
std::string digest_of(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  crypto::Sha256 sha;
  std::vector<std::uint8_t> buffer(kMiB);
  for (ssize_t got = 0; (got = ::read(fd.get(), buffer.data(), buffer.size())) > 0;)
    sha.update(buffer.data(), static_cast<std::size_t>(got));
  return sha.finish_hex();
}

void upload_tools(benchmark::State& state, std::size_t mib) {
  Fixture& f = fixture();
  const std::string& path = f.file(mib);
  subprocess::Options curl;
  curl.argv = {"curl", "-sS", "-f", "-o", "/dev/null", "-T", path, f.store_url + "/uploads/peer"};
  const auto ran = [](const auto& output) {
    return output && output->status == subprocess::ExitStatus::exited(0);
  };
  std::chrono::duration<double, std::milli> digest_time{}, curl_time{};
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(digest_of(path));
    const auto digested = std::chrono::steady_clock::now();
    if (!ran(subprocess::run(curl))) {
      state.SkipWithError("curl failed");
      return;
    }
    digest_time += digested - started;
    curl_time += std::chrono::steady_clock::now() - digested;
  }
  const auto per_run = [&](auto total) { return total.count() / static_cast<double>(state.iterations()); };
  state.counters["digest_ms"] = per_run(digest_time);
  state.counters["curl_ms"] = per_run(curl_time);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mib * kMiB));
}

const int kRegistered = [] {
  for (const auto& [name, mib] :
       {std::pair{"upload_256MiB", std::size_t{256}}, {"upload_1GiB", std::size_t{1024}}}) {
    benchmark::RegisterBenchmark(fmt::format("{}/ours", name).c_str(), upload_ours, mib)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(fmt::format("{}/peer", name).c_str(), upload_tools, mib)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  // The files, and the home holding them, go once every benchmark has run.
  return std::atexit([] {
    std::error_code error;
    if (shared != nullptr) fs::remove_all(shared->home.dir.path(), error);
  });
}();

}  // namespace
