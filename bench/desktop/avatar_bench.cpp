// A 10 MiB avatar from the page to the native side of the real application
// (corvi-desktop under WebKitWebDriver), timed in the page:
//   avatar_10MiB/ours  the chosen file's bytes read and sent as the list of
//                      byte values `backend_upload_profile_avatar` takes, until
//                      the command answered (its upload to the stand-in
//                      Corvi-Server on loopback included)
//   avatar_10MiB/peer  the same file's bytes read as one base64 text and sent
//                      with the bridge's `emit`, in pieces under the bridge's
//                      1 MiB bound on one call's arguments, until the last
//                      returned
// One application serves every round. Runs under DISPLAY, or starts its own Xvfb.
// The page's own start calls the server whose address the build fixes, so the
// bench runs in a network namespace with loopback alone (as root), where those
// calls fail at once and nothing leaves the machine; the stand-in server is on
// loopback.
// corvi-desktop must be built with CORVI_TEST_AUTOMATION (scripts/bench does),
// or it ignores the driver.

#include <benchmark/benchmark.h>

#include <memory>

#include "fakes/fake_corvi_server/fake_corvi_server.h"
#include "loopback_only.h"
#include "support/temp_dir.h"
#include "support/virtual_display.h"
#include "support/webdriver.h"
#include "window_bench.h"

namespace {

constexpr int kBytes = 10 * 1024 * 1024;
// The bridge takes at most 1 MiB of arguments per call, so the base64 text
// goes in pieces of this many characters.
constexpr int kEmitPiece = 1000 * 1000;

// The page's work: a file of kBytes made once, then one round of the side
// asked for; answers the milliseconds or {"error"}.
constexpr const char* kRound = R"js(
  const [side, bytes, piece, config, done] = arguments;
  (async () => {
    if (!window.benchFile) {
      const data = new Uint8Array(bytes);
      for (let i = 0; i < bytes; i += 1) data[i] = (i * 2654435761) >>> 24;
      window.benchFile = new File([data], 'avatar.png', { type: 'image/png' });
    }
    const file = window.benchFile;
    const bridge = window.__CORVI_BRIDGE__;
    const start = performance.now();
    if (side === 'ours') {
      const request = { filename: file.name, mimeType: file.type, bytes: Array.from(new Uint8Array(await file.arrayBuffer())) };
      await bridge.invoke('backend_upload_profile_avatar', { config, request });
    } else {
      const url = await new Promise((resolve, reject) => {
        const reader = new FileReader();
        reader.onload = () => resolve(reader.result);
        reader.onerror = () => reject(reader.error);
        reader.readAsDataURL(file);
      });
      const text = url.slice(url.indexOf(',') + 1);
      for (let at = 0; at < text.length; at += piece) await bridge.emit('corvi-bench-avatar', text.slice(at, at + piece));
    }
    return performance.now() - start;
  })().then((ms) => done(ms), (error) => done({ error: String(error) }));
)js";

const bool kIsolated = bench::enter_loopback_only_network();

struct Application {
  test_support::VirtualDisplay display;
  test_support::TempDir home{"corvi-avatar-bench"};
  fake_corvi_server::FakeCorviServer server;
  std::unique_ptr<test_support::WebDriverSession> session;
  Json config;

  Application() {
    bench::require_window_bench(kIsolated, CORVI_DESKTOP_AUTOMATION);
    auto started = test_support::WebDriverSession::start(CORVI_DESKTOP, {},
                                                         {{"XDG_RUNTIME_DIR", home.path().string()},
                                                          {"HOME", home.path().string()},
                                                          {"XDG_DATA_HOME", (home / "share").string()},
                                                          {"XDG_STATE_HOME", (home / "state").string()},
                                                          {"XDG_CACHE_HOME", (home / "cache").string()},
                                                          {"XDG_CONFIG_HOME", (home / "config").string()},
                                                          {"NO_AT_BRIDGE", "1"}});
    if (!started) throw std::runtime_error(started.error());
    session = std::move(*started);
    config = Json::object({{"baseUrl", server.base_url()},
                           {"installationId", "bench"},
                           {"modelId", "corvi-standard"},
                           {"authorizationToken", Json::parse(server.issue_session_json())["accessToken"]}});
  }

  double round(const char* side) {
    auto ms = session->execute_async(kRound, Json::array({side, kBytes, kEmitPiece, config}));
    if (!ms) throw std::runtime_error(ms.error());
    if (!ms->is_number()) throw std::runtime_error(ms->dump());
    return ms->get<double>();
  }
};

Application& application() {
  static Application instance;
  return instance;
}

void avatar(benchmark::State& state, const char* side) try {
  Application& app = application();
  app.round(side);  // the first round of each side compiles its code
  for (auto _ : state)
    state.SetIterationTime(app.round(side) / 1000.0);
  state.SetBytesProcessed(state.iterations() * kBytes);
} catch (const std::exception& error) {
  state.SkipWithError(error.what());
}

BENCHMARK_CAPTURE(avatar, ours, "ours")
    ->Name("avatar_10MiB/ours")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(avatar, peer, "peer")
    ->Name("avatar_10MiB/peer")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
