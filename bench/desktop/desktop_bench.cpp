// The desktop host against a bare WebKitGTK window (bare_webview) loading the
// same embedded page, each side a fresh process under the same display:
//   cold_start       process start to the boot page painted
//   invoke_p50/p99   one `invoke` round trip timed in the page, against the
//                    platform's script-message round trip with a reply
//   idle_rss         memory of each side idling on its loaded page (counters,
//                    in MiB: the program alone, and with its web processes)
//   workspace_start  a user's start of the desktop application, signed in
//                    with 200 stored conversations: process start to the
//                    workspace painted with its sidebar listing them, against
//                    bare_webview's boot page painted
//   idle_cpu_20_turns  the application with a stored 20-turn conversation
//                    open and idle for 60 s: its web processes' processor
//                    time, against the same window with every animation
//                    taken out (pausing them crashes this WebKitGTK's web
//                    process); the sides take turns, kIdlePairs spans each,
//                    and a span whose web process crashed is run again; the
//                    counters say cores, with the spread
//   idle_cpu_20_turns_still_drawing  the same with another 20-turn
//                    conversation open, whose drawing's motion holds still
//                    for most of its cycle, against the same peer
//   thread_rss_20_vs_1_turn  the web processes' resident memory with that
//                    conversation open, against a one-turn one open
// Starts its own Xvfb (test_support::VirtualDisplay).
//
// workspace_start runs corvi-desktop-probe: the application exactly as
// corvi-desktop runs it, plus the paint probe bare_webview has. Its folders
// are made once, before any timing: the sign-in session (tokens in the file,
// as where no secret store answers) and 200 conversations of three finished
// turns each, written by the product's own session file and conversation
// store; then one untimed start on them records the first-run guide as seen,
// and a second, a returning user's start, leaves the caches as a returning
// user's start finds them. Every timed start, of either side, gets a fresh
// copy of those folders, caches included, and the two sides
// start in turn, kPairs times each. The timed span is the user's wait: from
// just before the process is spawned until it has ended, which it does at
// once when its main page shows the signed-in workspace with the newest
// conversation first in the sidebar and has then painted twice
// (page_probes::report_painted; the peer: its page loaded and painted twice).
// The conversations come from the local store, which is all the start reads
// before it paints. The server's address is fixed in the build, so every
// program here runs in a network namespace of its own with loopback alone,
// where the start's calls to the server fail at once and nothing leaves the
// machine (the benchmark needs root for that).

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <iostream>
#include <map>
#include <numeric>
#include <optional>
#include <sstream>
#include <thread>
#include <tuple>

#include "backend/corvi_session.h"
#include "common/json_policy.h"
#include "common/subprocess.h"
#include "loopback_only.h"
#include "storage/conversation_store.h"
#include "storage/workspace_paths.h"
#include "support/temp_dir.h"
#include "support/virtual_display.h"

namespace {

using namespace std::chrono_literals;

struct Side {
  const char* program;
  std::vector<std::string> args;
};

const Side kOurs{CORVI_TEST_HOST, {"--app-assets"}};
const Side kPeer{CORVI_BARE_WEBVIEW, {}};
const Side kApplication{CORVI_DESKTOP_PROBE, {}};

const bool kIsolated = bench::enter_loopback_only_network();

test_support::VirtualDisplay& display() {
  test_support::VirtualDisplay& shared = test_support::shared_display();
  if (!shared.error().empty()) throw std::runtime_error(shared.error());
  return shared;
}

using Env = std::vector<std::pair<std::string, std::string>>;

// A copy of the folder `from` as `to`: its folders, files and links; the
// sockets and pipes a program left there belong to that process alone (and
// std::filesystem::copy refuses them).
void copy_folder(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::filesystem::create_directories(to);
  for (auto entry = std::filesystem::recursive_directory_iterator(from);
       entry != std::filesystem::recursive_directory_iterator(); ++entry) {
    const auto target = to / std::filesystem::relative(entry->path(), from);
    if (entry->is_symlink())
      std::filesystem::copy_symlink(entry->path(), target);
    else if (entry->is_directory())
      std::filesystem::create_directories(target);
    else if (entry->is_regular_file())
      std::filesystem::copy_file(entry->path(), target);
  }
}

// The longest a program may take to print its answer: a start on a busy
// machine with a software renderer can take a minute.
constexpr auto kAnswerLimit = 180s;

// A fresh process with private data folders, empty or a fresh copy of
// `seed`: nothing cached from an earlier run. Its folders go once everything
// it left running in its process group has ended: the web engine's processes
// outlive the program and write their storage there.
struct Run {
  test_support::TempDir folders{"corvi-bench"};
  std::optional<subprocess::Child> child;
  std::chrono::steady_clock::time_point spawned_at;

  Run(const Side& side, std::vector<std::string> extra, bool pipe_out, Env env = {},
      const std::filesystem::path& seed = {}) {
    display();
    if (!seed.empty()) copy_folder(seed, folders.path());
    subprocess::Options options;
    options.argv = {side.program};
    options.argv.insert(options.argv.end(), side.args.begin(), side.args.end());
    options.argv.insert(options.argv.end(), extra.begin(), extra.end());
    options.env = {{"XDG_RUNTIME_DIR", (folders / "run").string()},
                   {"HOME", (folders / "home").string()},
                   {"XDG_DATA_HOME", (folders / "home/share").string()},
                   {"XDG_STATE_HOME", (folders / "home/state").string()},
                   {"XDG_CACHE_HOME", (folders / "home/cache").string()},
                   {"XDG_CONFIG_HOME", (folders / "home/config").string()},
                   {"NO_AT_BRIDGE", "1"}};
    options.env.insert(options.env.end(), env.begin(), env.end());
    for (const char* folder : {"run", "home/share", "home/state", "home/cache", "home/config"})
      std::filesystem::create_directories(folders / folder);
    std::filesystem::permissions(folders / "run", std::filesystem::perms::owner_all);
    options.out = pipe_out ? subprocess::Stdio::Pipe : subprocess::Stdio::Null;
    options.err = std::getenv("CORVI_BENCH_VERBOSE") ? subprocess::Stdio::Inherit : subprocess::Stdio::Null;
    spawned_at = std::chrono::steady_clock::now();
    auto spawned = subprocess::spawn(options);
    if (!spawned) throw std::runtime_error(spawned.error());
    child.emplace(std::move(*spawned));
  }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  ~Run();

  // The next line the program prints, past the test host's "ready". Throws
  // when none comes within kAnswerLimit, or the program ends first, saying
  // how it ended.
  std::string line() {
    const auto deadline = std::chrono::steady_clock::now() + kAnswerLimit;
    std::string out = "ready";
    while (out == "ready") {
      out.clear();
      for (char c = 0; c != '\n';) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd readable{.fd = child->stdout_fd().get(), .events = POLLIN, .revents = 0};
        const int polled = left.count() > 0 ? ::poll(&readable, 1, static_cast<int>(left.count())) : 0;
        if (polled < 0 && errno == EINTR) continue;
        if (polled == 0) throw std::runtime_error(fmt::format("no answer within {} s", kAnswerLimit.count()));
        if (::read(readable.fd, &c, 1) != 1) throw std::runtime_error(ended_before_answer());
        if (c != '\n') out.push_back(c);
      }
    }
    return out;
  }

  // How the program ended without an answer.
  std::string ended_before_answer() {
    const auto status = child->wait_until(std::chrono::steady_clock::now() + 10s);
    const std::string how =
        status && *status ? (*status)->to_string() : std::string("its output closed while it ran");
    return fmt::format("the program ended before it answered ({}; CORVI_BENCH_VERBOSE=1 shows its output)",
                       how);
  }

  void wait() {
    auto status = child->wait_until(std::chrono::steady_clock::now() + 120s);
    if (!status || !*status || !(*status)->success())
      throw std::runtime_error("the program did not end cleanly");
  }
};

void cold_start(benchmark::State& state, const Side& side) {
  try {
    for (auto _ : state) {
      Run run(side, {"--exit-when-painted"}, false);
      run.wait();
      state.SetIterationTime(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - run.spawned_at).count());
    }
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

void invoke_round_trip(benchmark::State& state, const Side& side, const char* percentile) {
  try {
    for (auto _ : state) {
      Run run(side, {"--bench-invoke", "2000"}, true);
      auto timings = json_policy::parse(run.line());
      run.wait();
      if (!timings || !timings->contains(percentile)) throw std::runtime_error("no timings");
      state.SetIterationTime((*timings)[percentile].get<double>() / 1000.0);
    }
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

// Resident memory of a process, in bytes.
double rss_of(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) * 1024;
  return 0;
}

// One process of the system as /proc/<pid>/stat tells it.
struct Process {
  pid_t pid = 0;
  char state = 0;
  pid_t parent = 0;
  pid_t group = 0;
};

std::vector<Process> processes() {
  std::vector<Process> out;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(proc)) {
      Process process{.pid = std::atoi(entry->d_name)};
      if (process.pid <= 0) continue;
      std::ifstream stat(fmt::format("/proc/{}/stat", process.pid));
      std::string text((std::istreambuf_iterator<char>(stat)), {});
      const auto close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(text.substr(close + 2));
      rest >> process.state >> process.parent >> process.group;
      out.push_back(process);
    }
    ::closedir(proc);
  }
  return out;
}

// The process and every process below it.
std::vector<pid_t> tree_of(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  for (const Process& process : processes())
    children[process.parent].push_back(process.pid);
  std::vector<pid_t> out = {root};
  for (std::size_t i = 0; i < out.size(); ++i)
    for (pid_t child : children[out[i]])
      out.push_back(child);
  return out;
}

// Whether every process of `group` has ended within `limit`.
bool group_ended_within(pid_t group, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto running = [group] {
    return std::ranges::any_of(processes(),
                               [group](const Process& p) { return p.group == group && p.state != 'Z'; });
  };
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Ends what an ended program left running in its process group (web
// processes, Node.js children still stopping) and waits until none of it
// runs, so the next start shares the machine with nothing of it.
void clear_group(pid_t group) {
  ::kill(-group, SIGKILL);
  std::ignore = group_ended_within(group, 10s);
}

Run::~Run() {
  if (child) clear_group(child->pid());
}

void idle_rss(benchmark::State& state, const Side& side) try {
  for (auto _ : state) {
    Run run(side, {"--print-painted"}, true);
    if (run.line() != "painted") {
      state.SkipWithError("the page did not paint");
      return;
    }
    std::this_thread::sleep_for(3s);
    double total = 0;
    for (pid_t pid : tree_of(run.child->pid()))
      total += rss_of(pid);
    state.counters["app_MiB"] = rss_of(run.child->pid()) / (1 << 20);
    state.counters["with_web_processes_MiB"] = total / (1 << 20);
    std::ignore = run.child->signal(SIGTERM);
    std::ignore = run.child->wait_until(std::chrono::steady_clock::now() + 30s);
  }
} catch (const std::exception& error) {
  state.SkipWithError(error.what());
}

// ---- workspace_start -----------------------------------------------------

constexpr int kConversations = 200;
constexpr int kTurns = 3;
const Json kAccount = {{"corviUserId", "user_bench"}};

// The body of the probe's wait: the signed-in workspace with the conversation
// titled `newest` first in its sidebar.
std::string workspace_shown(const std::string& newest = fmt::format("Conversation {}", kConversations)) {
  return fmt::format(R"js(
    const newest = {};
    const shows = () =>
      document.querySelector('[data-testid=signed-in] [data-testid=sidebar-session]')?.textContent === newest;
    if (!shows())
      await new Promise((done) => {{
        const watch = new MutationObserver(() => shows() && (watch.disconnect(), done()));
        watch.observe(document.documentElement, {{ childList: true, subtree: true, characterData: true }});
      }});
  )js",
                     Json(newest).dump());
}

// A stored conversation of `turns` finished turns, each stored as a finished
// turn is (the prompt, the answer, the task's result).
struct Stored {
  std::string id;
  std::string title;
  int turns = kTurns;
  std::string at;
  std::string avatar;  // its drawing's preset; none draws the default one
};

// The text of one message of `stored`.
std::string message_text(const Stored& stored, const std::string& role, int turn) {
  return fmt::format("{} {} of {}: the title layer fades in over half a second, then holds until the cut.",
                     role == "user" ? "Request" : "Answer", turn, stored.title);
}

std::pair<Json, std::vector<Json>> conversation(const Stored& stored) {
  Json meta = {{"id", stored.id},        {"title", stored.title},
               {"status", "done"},       {"modelId", "corvi-standard"},
               {"createdAt", stored.at}, {"updatedAt", stored.at}};
  if (!stored.avatar.empty()) meta["corviAvatar"] = stored.avatar;
  std::vector<Json> events;
  for (int turn = 1; turn <= stored.turns; ++turn) {
    for (const char* role : {"user", "assistant"})
      events.push_back({{"type", "conversation.message"},
                        {"role", role},
                        {"text", message_text(stored, role, turn)},
                        {"createdAt", stored.at}});
    events.push_back({{"type", "task.completed"},
                      {"result",
                       {{"title", "Done"},
                        {"summary", ""},
                        {"kind", "turn"},
                        {"affectedItems", Json::array()},
                        {"stats", Json::array()},
                        {"followUps", Json::array()},
                        {"completedAt", stored.at}}}});
  }
  return {std::move(meta), std::move(events)};
}

// Conversation `n` of the workspace start (1 is the oldest).
Stored numbered(int n) {
  return {.id = fmt::format("bench-conversation-{:03}", n),
          .title = fmt::format("Conversation {}", n),
          .at = fmt::format("2026-01-01T{:02}:{:02}:00.000Z", n / 60, n % 60)};
}

// The folders of a signed-in user with the `stored` conversations, the last
// the newest (see the header comment), in `folders`.
void seed_folders(const test_support::TempDir& folders, const std::vector<Stored>& stored) {
  {
    // A seed that failed before left its store behind: start again from none.
    std::filesystem::remove_all(folders / "home");
    const auto data = folders / "home/share" / CORVI_BUNDLE_IDENTIFIER;
    const Json session = {{"accessToken", "bench-access-token"},
                          {"refreshToken", "bench-refresh-token"},
                          {"accessTokenExpiresAt", "2099-01-01T00:00:00Z"},
                          {"refreshTokenExpiresAt", "2099-01-31T00:00:00Z"},
                          {"tokenType", "Bearer"},
                          {"sessionId", "bench-session"},
                          {"user",
                           {{"id", kAccount["corviUserId"]},
                            {"email", "bench.user@corvi.local"},
                            {"displayName", "Bench User"}}}};
    if (const Status written =
            corvi_session::SessionFile(data / "auth/corvi-session.json", nullptr).write(session);
        !written)
      throw std::runtime_error(written.error());
    store_lock::Locks locks;
    const auto database = workspace_paths::database_path(workspace_paths::snapshot_path_in(data));
    for (const Stored& one : stored) {
      const auto [meta, events] = conversation(one);
      if (auto saved = conversation_store::save(locks, database, kAccount, meta["id"].get<std::string>(), 0,
                                                meta, 0, events);
          !saved)
        throw std::runtime_error(saved.error());
    }
    // Two untimed starts, each on the folders the one before left, which
    // then replace them. The first records the guide as seen in the page's
    // storage, which the web engine writes to disk as it ends after the
    // program.
    // The second is a returning user's start, so the caches a returning user
    // has are warm for the workspace as well: without it the graphics
    // driver's shader cache holds only what the first start drew, and a
    // software renderer spends seconds compiling the workspace's shaders in
    // every timed start.
    const std::string guide_seen = fmt::format(R"js(
      localStorage.setItem('corvi.desktop.onboarding.aeSetup.user.' + encodeURIComponent({}),
        JSON.stringify({{ phase: 'dismissed', flow: {{ version: 1, status: 'skipped', at: new Date().toISOString() }} }}));
    )js",
                                               kAccount["corviUserId"].dump());
    for (const std::string& then : {guide_seen, std::string()}) {
      Run start(kApplication, {}, true,
                {{"CORVI_PROBE_READY", workspace_shown(stored.back().title) + then},
                 {"CORVI_NODE_PATH", CORVI_NODE}},
                folders.path());
      if (const std::string answer = start.line(); answer != "painted")
        throw std::runtime_error("an untimed start did not show the workspace: " + answer);
      std::ignore = start.child->signal(SIGTERM);
      start.wait();
      // The web engine's processes outlive the program by a second or two
      // (more on a busy machine), and the page's storage reaches the disk
      // as they end: the folders are read once they have.
      if (!group_ended_within(start.child->pid(), 60s))
        throw std::runtime_error("the web engine's processes did not end within 60 s of the program");
      const auto kept = [&] {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(start.folders / "home/share"))
          if (entry.is_regular_file() &&
              test_support::read_file(entry.path()).find("corvi.desktop.onboarding.aeSetup.user.") !=
                  std::string::npos)
            return true;
        return false;
      };
      if (!kept()) throw std::runtime_error("an untimed start did not keep the first-run guide as seen");
      std::filesystem::remove_all(folders / "home");
      copy_folder(start.folders / "home", folders / "home");
    }
  }
}

// The workspace start's folders: kConversations stored conversations; made
// on first use.
const std::filesystem::path& signed_in_folders() {
  static test_support::TempDir folders{"corvi-bench-seed"};
  static const bool made = [] {
    std::vector<Stored> stored;
    for (int n = 1; n <= kConversations; ++n)
      stored.push_back(numbered(n));
    seed_folders(folders, stored);
    return true;
  }();
  (void)made;
  return folders.path();
}

constexpr int kPairs = 5;

// Seconds from spawn to exit of one start on a copy of the signed-in folders:
// the application, or with `peer` bare_webview, each ending once painted.
double timed_start(bool peer) {
  Run run(peer ? kPeer : kApplication,
          peer ? std::vector<std::string>{"--exit-when-painted"} : std::vector<std::string>{}, false,
          peer ? Env{}
               : Env{{"CORVI_PROBE_READY", workspace_shown()},
                     {"CORVI_PROBE_EXIT", "1"},
                     {"CORVI_NODE_PATH", CORVI_NODE}},
          signed_in_folders());
  run.wait();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - run.spawned_at).count();
}

// kPairs starts of each side, alternating, so a change in the machine's load
// falls on both alike; made on first use.
const std::array<std::vector<double>, 2>& paired_starts() {
  static const std::array<std::vector<double>, 2> seconds = [] {
    if (!kIsolated) throw std::runtime_error(bench::kNeedsLoopbackOnly);
    std::array<std::vector<double>, 2> out;
    for (int pair = 0; pair < kPairs; ++pair)
      for (const bool peer : {false, true})
        out[peer].push_back(timed_start(peer));
    return out;
  }();
  return seconds;
}

void workspace_start(benchmark::State& state, bool peer) try {
  const std::vector<double>& seconds = paired_starts()[peer];
  std::size_t next = 0;
  for (auto _ : state)
    state.SetIterationTime(seconds.at(next++));
} catch (const std::exception& error) {
  state.SkipWithError(error.what());
}

// ---- idle_cpu and thread_rss -------------------------------------------

// A long and a short conversation, the long one the newest, and a second
// long one whose drawing's motion holds still for most of its cycle (the
// antenna's wiggle) where the default one's breathing never does.
const Stored kLong{
    .id = "bench-long", .title = "Long conversation", .turns = 20, .at = "2026-01-02T00:00:00.000Z"};
const Stored kStill{.id = "bench-still",
                    .title = "Still conversation",
                    .turns = 20,
                    .at = "2026-01-01T12:00:00.000Z",
                    .avatar = "boxy"};
const Stored kShort{
    .id = "bench-short", .title = "Short conversation", .turns = 1, .at = "2026-01-01T00:00:00.000Z"};
constexpr auto kIdle = 60s;
constexpr auto kSettle = 5s;

const std::filesystem::path& seeded_conversation_folders() {
  static test_support::TempDir folders{"corvi-bench-seed"};
  static const bool made = (seed_folders(folders, {kShort, kStill, kLong}), true);
  (void)made;
  return folders.path();
}

// The body of the probe's wait: `stored` opened from the sidebar and shown to
// its last answer; with `paused`, every animation of the page then stops.
std::string opened(const Stored& stored, bool paused) {
  return workspace_shown(kLong.title) +
         fmt::format(R"js(
    const [title, last, paused] = [{}, {}, {}];
    [...document.querySelectorAll('[data-testid=sidebar-session]')].find((row) => row.textContent === title).click();
    const shown = () => document.querySelector('[data-testid=signed-in]').textContent.includes(last);
    if (!shown())
      await new Promise((done) => {{
        const watch = new MutationObserver(() => shown() && (watch.disconnect(), done()));
        watch.observe(document.documentElement, {{ childList: true, subtree: true, characterData: true }});
      }});
    if (paused) {{
      const style = document.createElement('style');
      style.textContent = '*, *::before, *::after {{ animation: none !important; }}';
      document.head.append(style);
    }}
  )js",
                     Json(stored.title).dump(), Json(message_text(stored, "assistant", stored.turns)).dump(),
                     paused);
}

// The web processes below `root`.
std::vector<pid_t> web_processes(pid_t root) {
  std::vector<pid_t> out;
  for (pid_t pid : tree_of(root))
    if (test_support::read_file(fmt::format("/proc/{}/comm", pid)).starts_with("WebKitWebProc"))
      out.push_back(pid);
  return out;
}

// Seconds of processor time (user and system) `pid` has used.
double cpu_seconds(pid_t pid) {
  const std::string text = test_support::read_file(fmt::format("/proc/{}/stat", pid));
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string skip;
  for (int field = 3; field < 14; ++field)
    rest >> skip;
  double user = 0;
  double system = 0;
  rest >> user >> system;
  return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The application on the two conversations' folders, `stored` open; ends it
// when it goes.
struct OpenThread {
  Run run;
  OpenThread(const Stored& stored, bool paused)
      : run(kApplication, {}, true,
            {{"CORVI_PROBE_READY", opened(stored, paused)}, {"CORVI_NODE_PATH", CORVI_NODE}},
            seeded_conversation_folders()) {
    if (!kIsolated) throw std::runtime_error(bench::kNeedsLoopbackOnly);
    std::string answer;
    try {
      answer = run.line();
    } catch (const std::exception& error) {
      answer = error.what();
    }
    if (answer != "painted") throw std::runtime_error("the conversation was not shown: " + answer);
    std::this_thread::sleep_for(kSettle);
  }
};

// The web processes' processor seconds over kIdle with `stored` open and
// nothing happening, `paused` or not: of those that ran throughout,
// the time within the span, and of those that started within it, all of
// theirs. Nothing when one that ran at the start had ended by the end: the
// page crashed and was loaded again in a new one.
std::optional<double> idle_span(const Stored& stored, bool paused) {
  OpenThread open(stored, paused);
  const auto at_start = web_processes(open.run.child->pid());
  if (at_start.empty()) throw std::runtime_error("no web process");
  std::map<pid_t, double> before;
  for (pid_t pid : at_start)
    before[pid] = cpu_seconds(pid);
  std::this_thread::sleep_for(kIdle);
  const auto at_end = web_processes(open.run.child->pid());
  double seconds = 0;
  for (pid_t pid : at_end)
    seconds += cpu_seconds(pid) - (before.contains(pid) ? before[pid] : 0);
  for (pid_t pid : at_start)
    if (std::ranges::find(at_end, pid) == at_end.end()) return std::nullopt;
  return seconds;
}

constexpr int kIdlePairs = 3;
constexpr int kIdleTries = 3;

// The idle windows measured: the long conversation open, then the same with
// every animation taken out, then the still one open.
enum IdleSide { kMoving, kPaused, kStillOpen, kIdleSides };

// kIdlePairs spans of each side, in turn, so a change in the machine's load
// falls on all alike; a span that did not show the conversation or whose web
// process crashed is run again, up to kIdleTries times. Made on first use.
const std::array<std::vector<double>, kIdleSides>& paired_idle_spans() {
  static const std::array<std::vector<double>, kIdleSides> seconds = [] {
    std::array<std::vector<double>, kIdleSides> out;
    for (int pair = 0; pair < kIdlePairs; ++pair)
      for (const IdleSide side : {kMoving, kPaused, kStillOpen}) {
        std::optional<double> span;
        std::string failed = "the web process crashed";
        for (int tries = 0; !span && tries < kIdleTries; ++tries) {
          try {
            span = idle_span(side == kStillOpen ? kStill : kLong, side == kPaused);
          } catch (const std::exception& error) {
            failed = error.what();
          }
        }
        if (!span) throw std::runtime_error(fmt::format("no idle span in {} tries: {}", kIdleTries, failed));
        out[side].push_back(*span);
      }
    return out;
  }();
  return seconds;
}

// An idle window's processor time; each case's peer is the long conversation's
// window with every animation taken out. The case's time is that processor
// time; its counters say cores, with the spread of the pairs.
void idle_cpu(benchmark::State& state, IdleSide side) try {
  const std::vector<double>& seconds = paired_idle_spans()[side];
  std::size_t next = 0;
  for (auto _ : state)
    state.SetIterationTime(seconds.at(next++));
  const double span = std::chrono::duration<double>(kIdle).count();
  const auto [least, most] = std::ranges::minmax(seconds);
  state.counters["cores"] = std::accumulate(seconds.begin(), seconds.end(), 0.0) / seconds.size() / span;
  state.counters["cores_min"] = least / span;
  state.counters["cores_max"] = most / span;
} catch (const std::exception& error) {
  state.SkipWithError(error.what());
}

// The web processes' resident memory with the 20-turn conversation open,
// against the same with the one-turn conversation open. The case's time is
// that memory in gigabytes as seconds (its counter says MiB).
void thread_rss(benchmark::State& state, const Stored& stored) try {
  for (auto _ : state) {
    OpenThread open(stored, false);
    double bytes = 0;
    for (pid_t pid : web_processes(open.run.child->pid()))
      bytes += rss_of(pid);
    state.SetIterationTime(bytes / 1e9);
    state.counters["MiB"] = bytes / (1 << 20);
  }
} catch (const std::exception& error) {
  state.SkipWithError(error.what());
}

BENCHMARK_CAPTURE(cold_start, ours, kOurs)
    ->Name("cold_start/ours")
    ->UseManualTime()
    ->Iterations(6)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(cold_start, peer, kPeer)
    ->Name("cold_start/peer")
    ->UseManualTime()
    ->Iterations(6)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(invoke_round_trip, ours, kOurs, "p50")
    ->Name("invoke_p50/ours")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(invoke_round_trip, peer, kPeer, "p50")
    ->Name("invoke_p50/peer")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(invoke_round_trip, ours, kOurs, "p99")
    ->Name("invoke_p99/ours")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(invoke_round_trip, peer, kPeer, "p99")
    ->Name("invoke_p99/peer")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(workspace_start, ours, false)
    ->Name("workspace_start/ours")
    ->UseManualTime()
    ->Iterations(kPairs)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(workspace_start, peer, true)
    ->Name("workspace_start/peer")
    ->UseManualTime()
    ->Iterations(kPairs)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(idle_cpu, ours, kMoving)
    ->Name("idle_cpu_20_turns/ours")
    ->UseManualTime()
    ->Iterations(kIdlePairs)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(idle_cpu, peer, kPaused)
    ->Name("idle_cpu_20_turns/peer")
    ->UseManualTime()
    ->Iterations(kIdlePairs)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(idle_cpu, ours, kStillOpen)
    ->Name("idle_cpu_20_turns_still_drawing/ours")
    ->UseManualTime()
    ->Iterations(kIdlePairs)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(idle_cpu, peer, kPaused)
    ->Name("idle_cpu_20_turns_still_drawing/peer")
    ->UseManualTime()
    ->Iterations(kIdlePairs)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(thread_rss, ours, kLong)
    ->Name("thread_rss_20_vs_1_turn/ours")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(thread_rss, peer, kShort)
    ->Name("thread_rss_20_vs_1_turn/peer")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(idle_rss, ours, kOurs)->Name("idle_rss:ours")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(idle_rss, peer, kPeer)->Name("idle_rss:peer")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
