// The GTK backend in a real window under a display: corvi-test-host driven
// through WebKitWebDriver.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <sstream>

#include "common/subprocess.h"
#include "framework/gtk/gtk_internal.h"
#include "shell/corvi_context.h"
#include "support/gui_app.h"
#include "support/x_input.h"

namespace framework_test {
framework::AssetTable fixture_assets();
}

namespace {

using namespace std::chrono_literals;

using test_support::kGuiProgram;
using test_support::PrivateFolders;
using test_support::start_session;

// Answers compare as canonical text: the driver's JSON has its own key order,
// and a driver failure shows as a value.
std::string ok(const Json& value) {
  return json_policy::canonical({{"ok", value}});
}
std::string shown(const Result<Json>& result) {
  return json_policy::canonical(result ? *result : Json{{"driverError", result.error()}});
}
std::string error(std::string text) {
  return json_policy::canonical({{"error", std::move(text)}});
}

TEST(RealWindow, PageCallsPassThePermissionCheckReachTheDispatcherAndEventsReachListeners) {
  PrivateFolders folders;
  auto session = start_session(folders);
  ASSERT_TRUE(session);
  const auto invoke = [&](const std::string& command, Json args = Json::object()) {
    return shown(session->invoke(command, std::move(args)));
  };

  EXPECT_EQ(invoke("get_app_status", {{"n", 1}}), ok({{"window", "main"}, {"args", {{"n", 1}}}}));
  EXPECT_EQ(shown(session->execute("return window.__CORVI_BRIDGE__.label")), "\"main\"");
  for (const char* refused : {"updater:check", "window:set_size", "deep_link:get_current", "no_such_command"})
    EXPECT_EQ(invoke(refused), error(fmt::format("Command {} not allowed by ACL", refused)));
  EXPECT_EQ(invoke("harness_status"), error("command harness_status not found"));
  EXPECT_EQ(invoke("opener:open_url", {{"url", "file:///etc/passwd"}}),
            error("not allowed to open the URL `file:///etc/passwd`: outside the opener's scope"));
  EXPECT_EQ(invoke("window:inner_size"), ok({{"width", 1280}, {"height", 860}}));

  // A listener of the page gets events from any window; unlisten stops them.
  auto heard = session->execute_async(R"js(
    const done = arguments[arguments.length - 1];
    const bridge = window.__CORVI_BRIDGE__;
    const seen = [];
    bridge.listen("corvi-session-changed", (e) => seen.push(e.payload)).then(async (unlisten) => {
      await bridge.emit("corvi-session-changed", { kind: "refresh" });
      await bridge.emitTo("main", "corvi-session-changed", { kind: "clear" });
      await new Promise((r) => setTimeout(r, 200));
      await unlisten();
      await bridge.emit("corvi-session-changed", { kind: "late" });
      await new Promise((r) => setTimeout(r, 200));
      done(seen);
    });
  )js");
  EXPECT_EQ(shown(heard), json_policy::canonical(Json{{{"kind", "refresh"}}, {{"kind", "clear"}}}));

  // A second window of the app gets the same bridge under its own label.
  EXPECT_EQ(invoke("show_quick_corvi"), ok({{"ok", true}}));
  EXPECT_EQ(invoke("window:is_visible", {{"label", "quick-corvi"}}), ok(true));
  EXPECT_EQ(invoke("window:get_all_windows"), ok({"main", "quick-corvi"}));

  test_support::save_screenshot(*session, "framework-main-window.png");
}

// Without a GPU a still page paints on the CPU; the host's events to it, and
// the user's input, composite it until they have stopped for a while.
TEST(RealWindow, WithoutAGpuAStillPagePaintsOnTheCpuAndEventsOrInputCompositeItForAWhile) {
  if (framework::gtk::has_gpu_render_node()) GTEST_SKIP() << "this machine has a GPU";
  PrivateFolders folders;
  auto session = start_session(folders);
  ASSERT_TRUE(session);
  const auto composited = [&] {
    return Json(shown(session->invoke("get_app_status", {{"composited", true}})));
  };
  EXPECT_EQ(test_support::poll_for(Json(ok(false)), composited), Json(ok(false)));
  test_support::record_event(*session, "corvi-session-changed");
  const auto sent = session->execute_async(R"js(
    const done = arguments[0];
    window.__CORVI_BRIDGE__.emit("corvi-session-changed", { kind: "refresh" }).then(() => done(true));
  )js");
  ASSERT_EQ(sent, Json(true)) << (sent ? sent->dump() : sent.error());
  EXPECT_EQ(test_support::poll_for(Json(ok(true)), composited), Json(ok(true)));
  EXPECT_EQ(test_support::poll_for(Json(ok(false)), composited), Json(ok(false)));

  // A click of the user's (the driver's own input does not pass the toolkit).
  const auto rect = session->window_rect();
  ASSERT_TRUE(rect) << rect.error();
  test_support::XInput input;
  ASSERT_TRUE(input);
  input.move_pointer((*rect)["x"].get<int>() + 40,
                     (*rect)["y"].get<int>() + (*rect)["height"].get<int>() - 40);
  input.button(1, true);
  input.button(1, false);
  EXPECT_EQ(test_support::poll_for(Json(ok(true)), composited), Json(ok(true)));
}

TEST(RealWindow, PagesComeFromTheAssetSchemeUnderItsPolicyAsASecureOriginAndStayThere) {
  PrivateFolders folders;
  auto session = start_session(folders);
  ASSERT_TRUE(session);
  const auto run = [&](const std::string& script) { return shown(session->execute(script)); };

  EXPECT_EQ(run("return location.href"), "\"app://localhost/index.html\"");
  EXPECT_EQ(run("return document.documentElement.dataset.fixture"), "\"ready\"");
  EXPECT_EQ(run("return window.isSecureContext && typeof crypto.subtle.digest"), "\"function\"");

  // The policy the page runs under is the one the scheme sent, hashes included.
  auto context = corvi_context::generate();
  ASSERT_TRUE(context);
  const auto table = framework_test::fixture_assets();
  const auto expected = context->security_policy.header(table.script_hashes());
  auto violation = session->execute_async(R"js(
    const done = arguments[arguments.length - 1];
    const seen = [];
    document.addEventListener("securitypolicyviolation", (e) => seen.push([e.violatedDirective, e.originalPolicy]));
    const inline = document.createElement("script");
    inline.textContent = "window.inlineRan = true";
    document.head.appendChild(inline);
    fetch("https://example.com/").catch(() => {});
    setTimeout(() => done({ seen, inlineRan: window.inlineRan === true }), 500);
  )js");
  ASSERT_TRUE(violation) << violation.error();
  EXPECT_EQ(violation->at("inlineRan"), false);
  std::set<std::string> directives;
  for (const Json& entry : violation->at("seen")) {
    directives.insert(entry[0].get<std::string>());
    EXPECT_EQ(entry[1], expected);
  }
  EXPECT_TRUE(directives.contains("script-src-elem") || directives.contains("script-src"))
      << violation->dump();
  EXPECT_TRUE(directives.contains("connect-src")) << violation->dump();

  // Documents of other kinds run under the policy too: the scripts of an SVG
  // and of an .htm page shown in frames never run.
  auto framed = session->execute_async(R"js(
    const done = arguments[arguments.length - 1];
    const loads = ["/assets/probe.svg", "/docs/legacy.htm"].map((src) => new Promise((resolve) => {
      const frame = document.createElement("iframe");
      frame.onload = resolve;
      frame.src = src;
      document.body.appendChild(frame);
    }));
    Promise.all(loads).then(() => setTimeout(() => done({ htm: window.htmRan === true, svg: window.svgRan === true }), 300));
  )js");
  EXPECT_EQ(shown(framed), json_policy::canonical({{"htm", false}, {"svg", false}}));

  // Navigation away from the app is refused; the page stays, and with it the
  // listener that hears the decision.
  test_support::record_event(*session, "test-navigation-decided");
  EXPECT_EQ(run("location.href = 'https://example.com/'; return true"), "true");
  const Json decided = Json::array({{{"uri", "https://example.com/"}}});
  EXPECT_EQ(test_support::poll_for(decided,
                                   [&] { return test_support::heard(*session, "test-navigation-decided"); }),
            decided);
  EXPECT_EQ(run("return location.href"), "\"app://localhost/index.html\"");
  EXPECT_EQ(run("return window.open('app://localhost/guide.html') === null"), "true");
}

// The resident memory of the program under test that runs with `folders`.
std::size_t host_resident_bytes(const PrivateFolders& folders) {
  const std::string marker = "HOME=" + folders.home.path().string();
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path() / "exe", error) != kGuiProgram) continue;
    const std::string environ = test_support::read_file(entry.path() / "environ");
    if (environ.find(marker + '\0') == std::string::npos) continue;
    std::istringstream status(test_support::read_file(entry.path() / "status"));
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

TEST(RealWindow, LargeBodiesAreRefusedBeforeTheyAreReadAndOtherCallsStillAnswer) {
  PrivateFolders folders;
  auto session = start_session(folders);
  ASSERT_TRUE(session);
  const std::size_t before = host_resident_bytes(folders);
  ASSERT_GT(before, 0u);

  // 64 MiB to an unknown command and to an ordinary one, and a small call
  // made meanwhile.
  auto answers = session->execute_async(R"js(
    const done = arguments[arguments.length - 1];
    const big = "[" + "1,".repeat(32 << 20) + "1]";
    const post = (command) => fetch("ipc://localhost/" + command, { method: "POST", body: big })
      .then((r) => r.text(), (e) => "failed: " + e);
    const calls = [post("no_such_command"), post("get_app_status")];
    window.__CORVI_BRIDGE__.invoke("get_app_status", {}).then(async (status) => {
      done({ status, refused: await Promise.all(calls) });
    });
  )js");
  ASSERT_TRUE(answers) << answers.error();
  // The small call is answered, whatever the large ones cost; how soon
  // depends on WebKit, which carries every body to this process before a
  // handler sees it.
  EXPECT_EQ(answers->at("status").at("window"), "main");
  const Json& refused = answers->at("refused");
  EXPECT_EQ(refused[0], "Command no_such_command not allowed by ACL");
  EXPECT_EQ(refused[1], "the arguments of command `get_app_status` are larger than 1048576 bytes");
  // WebKit's own copy of the bodies stays; no copy, text or DOM of ours is
  // added to it (parsing them once took many times their size).
  EXPECT_LT(host_resident_bytes(folders), before + 3 * (std::size_t{128} << 20));
}

TEST(RealWindow, ASecondLaunchHandsItsDeepLinksToTheFirstAndExits) {
  PrivateFolders folders;
  auto session = start_session(folders);
  ASSERT_TRUE(session);
  test_support::record_event(*session, "corvi-deep-link");
  test_support::launch_again(folders, {"corvi://quick-corvi", "--ignored"});
  const Json links = Json::array({{{"urls", {"corvi://quick-corvi"}}}});
  EXPECT_EQ(test_support::poll_for(links, [&] { return test_support::heard(*session, "corvi-deep-link"); }),
            links);
}

// What the X server knows of the top-level window of process `pid`:
// xwininfo's and xprop's lines about it.
std::string window_facts(pid_t pid) {
  const auto run = [](std::vector<std::string> argv) {
    auto ran = subprocess::run({.argv = std::move(argv)}, {.timeout = 10s});
    return ran ? ran->out : std::string();
  };
  std::istringstream tree(run({"xwininfo", "-root", "-tree"}));
  std::string line;
  while (std::getline(tree, line)) {
    if (line.find("\"corvi-desktop\"") == std::string::npos) continue;
    std::istringstream fields(line);
    std::string id;
    fields >> id;
    if (run({"xprop", "-id", id, "_NET_WM_PID"}).find(fmt::format("= {}", pid)) == std::string::npos)
      continue;
    return run({"xwininfo", "-id", id}) + run({"xprop", "-id", id, "WM_NORMAL_HINTS", "_MOTIF_WM_HINTS"});
  }
  return {};
}

TEST(RealWindow, TheMainWindowIsUndecoratedTransparentAndSizedAndSigtermEndsItWithCodeZero) {
  test_support::shared_display();
  PrivateFolders folders;
  subprocess::Options options{.argv = {kGuiProgram.string()}};
  options.env = folders.env();
  options.out = subprocess::Stdio::Pipe;
  auto host = subprocess::spawn(options);
  ASSERT_TRUE(host) << host.error();
  // "ready": the loop runs and the termination handler is in place.
  std::string said;
  char c;
  while (said.find("ready\n") == std::string::npos && ::read(host->stdout_fd().get(), &c, 1) == 1)
    said.push_back(c);
  ASSERT_EQ(said, "ready\n");
  const auto socket = folders.runtime / "app.corvi.desktop" / "single-instance.sock";
  ASSERT_TRUE(std::filesystem::exists(socket));

  const std::string facts = window_facts(host->pid());
  for (const char* fact :
       {"Width: 1280", "Height: 860", "Depth: 32", "program specified minimum size: 980 by 680",
        "_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0"})
    EXPECT_NE(facts.find(fact), std::string::npos) << fact << " in:\n" << facts;

  ASSERT_TRUE(host->signal(SIGTERM));
  auto status = host->wait_until(std::chrono::steady_clock::now() + 30s);
  ASSERT_TRUE(status && *status);
  EXPECT_EQ(**status, subprocess::ExitStatus::exited(0));
  // The socket went with the instance.
  EXPECT_FALSE(std::filesystem::exists(socket));
}

}  // namespace
