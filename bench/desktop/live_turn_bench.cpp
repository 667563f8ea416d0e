// The web processes' resident memory over a day's live turns, in the real
// application (corvi-desktop under WebKitWebDriver) beside the scriptable fake
// sidecar and the stand-in Corvi-Server:
//   live_turn_rss_20_vs_1/ours  after twenty turns sent from the composer
//   live_turn_rss_20_vs_1/peer  after the first of them
// Each turn is typed into the composer and sent with Enter; the fake streams
// an answer in Markdown with a tool card, and every kPictureEvery-th turn (the
// first among them) a picture it draws, generates and delivers, whose
// thumbnail the thread shows. The memory is read kSettle after the turn's
// answer has ended; the case's time is that memory in gigabytes as seconds
// (its counter says MiB), so the ratio is what nineteen more turns cost
// against the window with one.
// Runs under DISPLAY, or starts its own Xvfb. The page's own start calls the
// server whose address the build fixes, so the bench runs in a network
// namespace with loopback alone (as root), where those calls fail at once and
// nothing leaves the machine; the stand-in server is on loopback.
// corvi-desktop must be built with CORVI_TEST_AUTOMATION (scripts/bench does),
// or it ignores the driver. With CORVI_BENCH_TRACE set to a folder, the web
// processes' memory after each turn is sent ("per-turn": turn, MiB), the
// page's element and image counts and the web processes' mappings
// (/proc/PID/smaps) and their processor use in each second before each measure
// with the animations then running, a screenshot of a turn
// that did not end and the fake's journal are written there.

#include <dirent.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "fakes/fake_corvi_server/fake_corvi_server.h"
#include "loopback_only.h"
#include "support/fake_sidecar_app.h"
#include "support/gui_app.h"
#include "support/temp_dir.h"
#include "window_bench.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kTurns = 20;
constexpr int kPictureEvery = 7;
constexpr auto kSettle = 10s;
constexpr const char* kEnter = "\xEE\x80\x87";  // WebDriver's Enter key, U+E007

const bool kIsolated = bench::enter_loopback_only_network();

// Resident memory of a process, in bytes.
double rss_of(const std::string& pid) {
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) * 1024;
  return 0;
}

// The parent of every running process, by pid.
std::map<std::string, std::string> parents() {
  std::map<std::string, std::string> out;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(proc)) {
      const std::string pid = entry->d_name;
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string stat = test_support::read_file("/proc/" + pid + "/stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos || close + 4 > stat.size()) continue;
      std::istringstream rest(stat.substr(close + 2));
      std::string state;
      std::string parent;
      rest >> state >> parent;
      out[pid] = parent;
    }
    ::closedir(proc);
  }
  return out;
}

struct Application {
  test_support::TempDir app{"corvi-live-turn-bench"};
  test_support::PrivateFolders folders;
  // Where the application keeps the images it generated, which its thread
  // may read.
  fs::path pictures = folders.home / "share" / CORVI_BUNDLE_IDENTIFIER / "generated";
  fake_corvi_server::FakeCorviServer server{{.demo_email = "bench.user@corvi.local"}};
  fs::path program;
  std::unique_ptr<test_support::WebDriverSession> session;
  std::string editor;
  int sent = 0;
  std::optional<fs::path> trace = std::getenv("CORVI_BENCH_TRACE")
                                      ? std::optional<fs::path>(std::getenv("CORVI_BENCH_TRACE"))
                                      : std::nullopt;

  Application() {
    bench::require_window_bench(kIsolated, CORVI_DESKTOP_AUTOMATION);
    if (!server.running()) throw std::runtime_error("the stand-in server did not start");
    program = test_support::program_with_fake_sidecar(app.path(), CORVI_FAKE_SIDECAR);
    auto env = folders.env();
    env.emplace_back("CORVI_NODE_PATH", CORVI_NODE);
    fs::create_directories(pictures);
    Json script = {{"pictures", pictures.string()}};
    if (trace) script["journal"] = *trace / "journal";
    env.emplace_back("FAKE_SIDECAR", script.dump());
    auto started = test_support::WebDriverSession::start(program, {}, env);
    if (!started) throw std::runtime_error(started.error());
    session = std::move(*started);
    test_support::sign_in_to(*session, server.issue_session_json(), server.base_url());
    auto found = session->find("[data-testid=signed-in] [data-testid=composer-editor]");
    if (!found) throw std::runtime_error("the workspace did not show its composer: " + found.error());
    editor = *found;
  }

  // Sends turns from the composer until `count` have ended.
  void turns_until(int count) {
    while (sent < count) {
      std::string prompt = fmt::format("!turn {}", sent + 1);
      if (sent % kPictureEvery == 0) prompt += fmt::format(" picture-{}.png", sent + 1);
      if (const Status typed = session->type(editor, prompt + kEnter); !typed)
        throw std::runtime_error("the composer took no prompt: " + typed.error());
      ++sent;
      if (trace)
        std::ofstream(*trace / "per-turn", std::ios::app) << sent << " " << web_rss() / (1 << 20) << "\n";
      const Json ended = test_support::poll_for(Json(true), [&] { return Json(answered(sent)); });
      if (ended != Json(true)) {
        record(fmt::format("turn-{}-unended", sent));
        if (trace) std::ignore = session->save_screenshot(*trace / fmt::format("turn-{}-unended.png", sent));
        throw std::runtime_error(fmt::format("turn {} did not end", sent));
      }
    }
  }

  // Whether the thread's last answer is turn `number`'s and has ended: its
  // footer shown and no turn running. (The thread lays out only the turns
  // near the view, so the answers are not counted.)
  bool answered(int number) {
    return session
               ->execute(R"js(
      const answers = document.querySelectorAll('[data-testid=final-answer]');
      const last = answers[answers.length - 1];
      return !!last && last.textContent.startsWith(`Turn ${arguments[0]}:`) &&
        !!last.querySelector('[data-testid=answer-time]') && !document.querySelector('[data-testid=composer-stop]');
    )js",
                         Json::array({number}))
               .value_or(Json()) == Json(true);
  }

  // The application's web processes (below it, through their sandbox).
  std::vector<std::string> web_processes() const {
    std::map<std::string, std::vector<std::string>> children;
    std::vector<std::string> below;
    for (const auto& [pid, ppid] : parents()) {
      children[ppid].push_back(pid);
      std::error_code error;
      if (fs::read_symlink("/proc/" + pid + "/exe", error) == program) below.push_back(pid);
    }
    std::vector<std::string> out;
    for (std::size_t i = 0; i < below.size(); ++i) {
      const std::string pid = below[i];
      if (test_support::read_file("/proc/" + pid + "/comm").starts_with("WebKitWebProc")) out.push_back(pid);
      below.insert(below.end(), children[pid].begin(), children[pid].end());
    }
    return out;
  }

  // Their resident memory, in bytes.
  double web_rss() const {
    double bytes = 0;
    for (const std::string& pid : web_processes())
      bytes += rss_of(pid);
    return bytes;
  }

  // Waits kSettle; with a trace folder, writes there the web processes'
  // processor use in each second of the wait (cores) and the page's running
  // animations at its start and end, as `name`-cpu.
  void settle(const std::string& name) {
    if (!trace) return std::this_thread::sleep_for(kSettle);
    std::ofstream out(*trace / (name + "-cpu"));
    out << "animations at start: " << animations() << "\n";
    double before = web_cpu_seconds();
    for (auto second = 0s; second < kSettle; second += 1s) {
      std::this_thread::sleep_for(1s);
      const double now = web_cpu_seconds();
      out << second.count() + 1 << " s: " << now - before << " cores\n";
      before = now;
    }
    out << "animations at end: " << animations() << "\n";
  }

  // The processor time the web processes have used, in seconds.
  double web_cpu_seconds() const {
    double ticks = 0;
    for (const std::string& pid : web_processes()) {
      const std::string stat = test_support::read_file("/proc/" + pid + "/stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      std::string field;
      for (int index = 3; index <= 15 && rest >> field; ++index)
        if (index == 14 || index == 15) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

  // The page's running animations: each one's name and its target's class.
  std::string animations() const {
    const auto running = session->execute(R"js(
      return document.getAnimations().filter((a) => a.playState === 'running')
        .map((a) => `${a.animationName ?? a.transitionProperty ?? '?'} on ${a.effect?.target?.getAttribute?.('class') ?? '?'}`);
    )js");
    return running ? running->dump() : running.error();
  }

  // What the page holds at `name`, into the trace folder.
  void record(const std::string& name) {
    if (!trace) return;
    const auto counts = session->execute(R"js(
      return { elements: document.getElementsByTagName('*').length, images: document.images.length };
    )js");
    test_support::write_file(*trace / (name + ".json"), counts ? counts->dump() : counts.error());
    // Where each web process's memory is, mapping by mapping.
    for (const std::string& pid : web_processes())
      test_support::write_file(*trace / fmt::format("{}-{}.smaps", name, pid),
                               test_support::read_file("/proc/" + pid + "/smaps"));
  }
};

Application& application() {
  static Application instance;
  return instance;
}

// The web processes' memory, kSettle after the `turns`-th turn ended.
void live_turn_rss(benchmark::State& state, int turns) try {
  Application& app = application();
  for (auto _ : state) {
    app.turns_until(turns);
    app.settle(fmt::format("after-{}-turns", turns));
    const double bytes = app.web_rss();
    if (bytes == 0) throw std::runtime_error("no web process of the application");
    app.record(fmt::format("after-{}-turns", turns));
    state.SetIterationTime(bytes / 1e9);
    state.counters["MiB"] = bytes / (1 << 20);
  }
} catch (const std::exception& error) {
  state.SkipWithError(error.what());
}

// The one-turn side first: both read the same window, one turn apart from
// nineteen.
BENCHMARK_CAPTURE(live_turn_rss, peer, 1)
    ->Name("live_turn_rss_20_vs_1/peer")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(live_turn_rss, ours, kTurns)
    ->Name("live_turn_rss_20_vs_1/ours")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
