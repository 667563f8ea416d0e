#pragma once
// Real windows in tests: one display for the whole test binary, private
// folders for each run of a program, and a WebDriver session on it. Test
// binaries using it are declared with corvi_gui_test(), which defines the
// program under test, the output folder and the leak suppressions.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/subprocess.h"
#include "support/temp_dir.h"
#include "support/virtual_display.h"
#include "support/webdriver.h"

namespace test_support {

inline const std::filesystem::path kGuiProgram = CORVI_GUI_PROGRAM;
inline const std::filesystem::path kTestOutput = CORVI_TEST_OUTPUT_DIR;

// Private runtime, home, data, state and cache folders, so runs never meet
// each other or the user's own application.
struct PrivateFolders {
  TempDir runtime{"corvi-gui-run"};
  TempDir home{"corvi-gui-home"};

  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"XDG_RUNTIME_DIR", runtime.path().string()},
            {"HOME", home.path().string()},
            {"XDG_DATA_HOME", (home / "share").string()},
            {"XDG_STATE_HOME", (home / "state").string()},
            {"XDG_CACHE_HOME", (home / "cache").string()},
            {"XDG_CONFIG_HOME", (home / "config").string()},
            {"NO_AT_BRIDGE", "1"},
            {"LSAN_OPTIONS", "suppressions=" CORVI_LSAN_SUPPRESSIONS}};
  }
};

// The program under test started by WebKitWebDriver on the shared display;
// null (and a test failure) when it could not be started.
inline std::unique_ptr<WebDriverSession> start_session(const PrivateFolders& folders,
                                                       std::vector<std::string> args = {}) {
  auto session = WebDriverSession::start(kGuiProgram, std::move(args), folders.env());
  EXPECT_TRUE(session) << session.error();
  return session ? std::move(*session) : nullptr;
}

// Starts recording every payload of window event `event` in the session's
// page; heard() reads them back.
inline void record_event(WebDriverSession& session, const std::string& event) {
  const auto listening = session.execute_async(R"js(
    const [event, done] = arguments;
    window.heard = window.heard || {};
    window.heard[event] = [];
    window.__CORVI_BRIDGE__.listen(event, (e) => window.heard[event].push(e.payload)).then(() => done(true));
  )js",
                                               Json::array({event}));
  ASSERT_TRUE(listening) << listening.error();
}
inline Json heard(WebDriverSession& session, const std::string& event) {
  return session.execute("return window.heard[arguments[0]]", Json::array({event})).value_or(Json());
}

// Polls `read` until it gives `wanted` or a generous limit passes; the last
// value read.
template <class Read>
Json poll_for(const Json& wanted, Read read) {
  Json seen;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < limit) {
    seen = read();
    if (seen == wanted) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return seen;
}

// The element matching the CSS selector once the page shows it (within the
// same limit as poll_for); empty, and a test failure, when it never does or
// the session has ended.
inline std::string shown(WebDriverSession& session, const std::string& css) {
  Result<std::string> found = fail("not looked for");
  poll_for(Json(true), [&] { return Json(bool(found = session.find(css)) || !session.ended().empty()); });
  EXPECT_TRUE(found) << css << ": " << found.error();
  return found.value_or(std::string());
}

// A click on the element matching `css` once it is shown whole: views fade
// in, and an element still transparent takes no clicks.
inline void click_shown(WebDriverSession& session, const std::string& css) {
  Status clicked = fail("not clicked");
  poll_for(Json(true), [&] {
    return Json(bool(clicked = session.click(shown(session, css))) || !session.ended().empty());
  });
  EXPECT_TRUE(clicked) << css << ": " << clicked.error();
}

// The lines of the program's log telling that a window's page stopped (its
// web process crashed or ran out of memory) and was loaded again; empty while
// none did.
inline std::string page_stops(const PrivateFolders& folders) {
  std::ifstream log(folders.home / "state/Corvi/logs/corvi-desktop.log");
  std::string stops;
  for (std::string line; std::getline(log, line);)
    if (line.find("stopped (") != std::string::npos && line.find("loading it again") != std::string::npos)
      stops += line + "\n";
  return stops;
}

// The text of the first element matching `css`; null while there is none.
inline Json element_text(WebDriverSession& session, const std::string& css) {
  return session
      .execute("const node = document.querySelector(arguments[0]); return node ? node.textContent : null",
               Json::array({css}))
      .value_or(Json());
}

// A second launch of the program under test with `args`, in the same private
// folders as the running one; it must hand over and exit 0.
inline void launch_again(const PrivateFolders& folders, std::vector<std::string> args) {
  subprocess::Options second{.argv = {kGuiProgram.string()}};
  second.argv.insert(second.argv.end(), args.begin(), args.end());
  second.env = folders.env();
  const auto ran = subprocess::run(second, {.timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->status, subprocess::ExitStatus::exited(0)) << ran->err;
}

// Reloads the page and waits until the new one has loaded: until then a find
// still sees the old page, and what a test typed there goes with it.
inline void reload_page(WebDriverSession& session) {
  const auto reloading = session.execute("window.corviTestOldPage = true; location.reload(); return true;");
  ASSERT_EQ(reloading, Json(true)) << (reloading ? reloading->dump() : reloading.error());
  EXPECT_EQ(poll_for(Json(true),
                     [&] {
                       return session
                           .execute(
                               "return window.corviTestOldPage === undefined && "
                               "document.readyState === 'complete'")
                           .value_or(Json());
                     }),
            Json(true))
      << "the page did not reload";
}

// Whether the thread shows `count` answers or more and the last has ended:
// its footer is shown (once its text is painted whole, which can trail the
// turn's end) and no turn runs.
inline bool answers_ended(WebDriverSession& session, std::size_t count) {
  return session
             .execute(R"js(
    const answers = document.querySelectorAll('[data-testid=final-answer]');
    return answers.length >= arguments[0] &&
      !!answers[answers.length - 1].querySelector('[data-testid=answer-time]') &&
      !document.querySelector('[data-testid=composer-stop]');
  )js",
                      Json::array({count}))
             .value_or(Json()) == Json(true);
}

// The interface's server address is fixed when it is built, and test builds
// keep the product's; so the page's backend commands name the stand-in
// instead, as a build made for it would.
inline void use_server(WebDriverSession& session, const std::string& base_url) {
  const auto installed = session.execute(R"js(
    const [baseUrl] = arguments;
    const send = window.fetch;
    window.fetch = (resource, init) => {
      if (String(resource).startsWith('ipc://localhost/backend_') && typeof init?.body === 'string') {
        const args = JSON.parse(init.body);
        if (args?.config && typeof args.config === 'object') {
          args.config.baseUrl = baseUrl;
          init = { ...init, body: JSON.stringify(args) };
        }
      }
      return send.call(window, resource, init);
    };
    return true;
  )js",
                                         Json::array({base_url}));
  ASSERT_EQ(installed, Json(true)) << (installed ? installed->dump() : installed.error());
}

// Marks the first-run guide as already seen by the stand-in server's demo
// account, so it does not open over the workspace at sign-in; the guide's own
// tests sign in without it.
inline void first_run_seen(WebDriverSession& session, const std::string& user_id = "user_demo") {
  const auto stored = session.execute(R"js(
    const [userId] = arguments;
    localStorage.setItem('corvi.desktop.onboarding.aeSetup.user.' + encodeURIComponent(userId),
      JSON.stringify({ phase: 'dismissed', flow: { version: 1, status: 'skipped', at: new Date().toISOString() } }));
    return true;
  )js",
                                      Json::array({user_id}));
  ASSERT_EQ(stored, Json(true)) << (stored ? stored->dump() : stored.error());
}

// Signs in with the e-mail form of the sign-in screen. The form sits behind
// a disclosure: a click that lands before the page is interactive is simply
// repeated.
inline void sign_in(WebDriverSession& session, const std::string& email, const std::string& password) {
  const std::string toggle = "[data-testid=sign-in-screen] button[aria-expanded]";
  ASSERT_EQ(poll_for(Json(true),
                     [&] {
                       if (session.find("input[name=email]")) return Json(true);
                       if (auto found = session.find(toggle)) (void)session.click(*found);
                       return Json(false);
                     }),
            Json(true));
  for (const auto& [css, typed] : {std::pair<std::string, std::string>{"input[name=email]", email},
                                   {"input[name=password]", password},
                                   {"form button[type=submit]", ""}}) {
    const std::string element = shown(session, css);
    const Status done = typed.empty() ? session.click(element) : session.type(element, typed);
    ASSERT_TRUE(done) << css << ": " << done.error();
  }
  // A sign-in that does not end says what the sign-in screen shows instead.
  ASSERT_EQ(poll_for(Json(true), [&] { return Json(bool(session.find("[data-testid=signed-in]"))); }),
            Json(true))
      << "not signed in; the sign-in screen shows: "
      << element_text(session, "[data-testid=sign-in-screen]").dump() << "; its e-mail field holds "
      << session.execute("return document.querySelector('input[name=email]')?.value ?? null")
             .value_or(Json())
             .dump()
      << " and its password field "
      << session.execute("return document.querySelector('input[name=password]')?.value.length ?? null")
             .value_or(Json())
             .dump()
      << " characters (" << password.size() << " typed)";
}

// Signs a new user in with the sign-in screen's form, against the stand-in
// server at `base_url` as a user's stored settings name it, with the
// first-run guide already seen.
inline void sign_in_to_stand_in(WebDriverSession& session, const std::string& base_url,
                                const std::string& email, const std::string& password) {
  const auto stored = session.execute(R"js(
      localStorage.setItem('corvi.desktop.settings.v1', JSON.stringify({ backendBaseUrl: arguments[0] }));
      return true;
    )js",
                                      Json::array({base_url}));
  ASSERT_EQ(stored, Json(true)) << (stored ? stored->dump() : stored.error());
  reload_page(session);
  ASSERT_FALSE(shown(session, "[data-testid=sign-in-screen]").empty());
  use_server(session, base_url);
  first_run_seen(session);
  sign_in(session, email, password);
}

// Signs the running program in as after an earlier sign-in, with the
// stand-in server's `session_json` (its demo account's first-run guide marked
// seen), points the page's backend commands at `base_url`, and waits for the
// workspace to have loaded (its composer shown). Settings stored before stay.
inline void sign_in_to(WebDriverSession& session, const std::string& session_json,
                       const std::string& base_url) {
  const auto saved = session.invoke(
      "save_corvi_session", {{"request", {{"session", Json::parse(session_json)}, {"newLogin", true}}}});
  ASSERT_TRUE(saved && saved->contains("ok")) << (saved ? saved->dump() : saved.error());
  first_run_seen(session);
  const auto stored = session.execute(R"js(
    const stored = JSON.parse(localStorage.getItem('corvi.desktop.settings.v1') || '{}');
    localStorage.setItem('corvi.desktop.settings.v1', JSON.stringify({ ...stored, backendBaseUrl: arguments[0] }));
    return true;
  )js",
                                      Json::array({base_url}));
  ASSERT_EQ(stored, Json(true)) << (stored ? stored->dump() : stored.error());
  reload_page(session);
  ASSERT_FALSE(shown(session, "[data-testid=signed-in] [data-testid=composer-editor]").empty());
  use_server(session, base_url);
}

// Saves what the session's window shows as <name> in the test output folder
// (kept for people to look at) and checks it is a real picture. The window's
// last painted frame can lag the page by seconds under a slow build, so the
// page paints twice first. The driver's screenshot waits for the window's
// next drawing, which a still page painted on the CPU never makes: a pixel
// in the corner changes on every frame while it is taken.
inline void save_screenshot(WebDriverSession& session, const std::string& name) {
  const auto painted = session.execute_async(R"js(
    const done = arguments[0];
    const tick = document.createElement('div');
    tick.id = 'screenshot-tick';
    tick.style.cssText =
      'position: fixed; left: 0; top: 0; width: 1px; height: 1px; background: gray; pointer-events: none';
    document.body.append(tick);
    let odd = false;
    const change = () => {
      if (!tick.isConnected) return;
      odd = !odd;
      tick.style.opacity = odd ? '0.01' : '0.02';
      requestAnimationFrame(change);
    };
    requestAnimationFrame(() => requestAnimationFrame(() => { change(); done(true); }));
  )js");
  EXPECT_EQ(painted, Json(true)) << (painted ? painted->dump() : painted.error());
  const auto screenshot = kTestOutput / name;
  const Status saved = session.save_screenshot(screenshot);
  std::ignore = session.execute("document.getElementById('screenshot-tick')?.remove();");
  ASSERT_TRUE(saved) << saved.error();
  const std::string png = read_file(screenshot);
  EXPECT_TRUE(png.starts_with("\x89PNG\r\n\x1a\n"));
  EXPECT_GT(png.size(), 1000u);
}

}  // namespace test_support
