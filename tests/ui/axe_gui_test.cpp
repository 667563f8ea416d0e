// axe-core in corvi-desktop's own window (WebKitGTK, through WebDriver) against
// the stand-in Corvi-Server: the boot card, the workspace, every settings
// page, the top-up and feedback dialogs, the five steps of the first-run
// guide and the quick window, opened in its own window by its shortcut
// pressed on the display, in English and Chinese and in the light and the dark
// theme, each at rest, with the pointer over each of its primary buttons and
// with the keyboard focus on its first controls (WebDriver's own pointer moves
// and key presses). No serious or critical finding may remain; the views
// measured are listed in the output.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/fake_corvi_server/fake_corvi_server.h"
#include "support/gui_app.h"

// Xlib last: its macros would rename what comes before.
#include "support/x_input.h"

namespace {

using test_support::poll_for;
using test_support::PrivateFolders;
using test_support::shown;

constexpr const char* kTab = "\xEE\x80\x84";     // WebDriver's Tab key, U+E004
constexpr const char* kEscape = "\xEE\x80\x8C";  // U+E00C

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class AxeWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.running());
    axe_ = read_file(CORVI_AXE_SOURCE);
    ASSERT_FALSE(axe_.empty()) << CORVI_AXE_SOURCE;
    session_ = test_support::start_session(folders_);
    ASSERT_TRUE(session_);
    input_.emplace();
    ASSERT_TRUE(*input_) << "no X display at " << ::getenv("DISPLAY");
    test_support::sign_in_to(*session_, server_.issue_session_json(), server_.base_url());
    main_ = session_->window_handle().value_or(Json()).get<std::string>();
  }

  Json read(const std::string& script, Json args = Json::array()) {
    return session_->execute(script, std::move(args)).value_or(Json("unreadable"));
  }
  void click(const std::string& css) {
    if (!stopped()) test_support::click_shown(*session_, css);
  }

  // Whether the walk has to stop: a step failed fatally, or the page's web
  // process stopped and WebKitWebDriver ended the session with it (told once,
  // with what the program logged, instead of a failure for every later step).
  bool stopped() {
    if (!session_->ended().empty() && !told_ended_) {
      told_ended_ = true;
      ADD_FAILURE() << "the walk stopped: the window's page stopped and " << session_->ended()
                    << "\nthe program logged:\n"
                    << test_support::page_stops(folders_);
    }
    return HasFatalFailure() || told_ended_;
  }

  // The page in `language` ("en" or "zh-CN"), loaded anew.
  void use_language(const std::string& language) {
    ASSERT_EQ(read("localStorage.setItem('corvi.desktop.language.v1', arguments[0]); return true;",
                   Json::array({language})),
              Json(true));
    test_support::reload_page(*session_);
    ASSERT_FALSE(shown(*session_, "[data-testid=signed-in] [data-testid=composer-editor]").empty());
  }
  // The theme under measure, set again after every load of the page.
  void use_theme() {
    ASSERT_EQ(read("document.documentElement.setAttribute('data-theme', arguments[0]); return true;",
                   Json::array({theme_})),
              Json(true));
  }

  // axe-core's serious and critical findings on the page at rest: once the
  // finite animations (views fading in, colours following a theme) ended.
  // What starts to move while axe reads the page (a chip that appears when
  // the live context answers, fading in) is measured again once it ends, so
  // a colour caught halfway through a fade is never taken for the view's own.
  std::vector<std::string> serious() {
    if (read("return typeof window.axe === 'object'") != Json(true)) {
      const auto loaded = session_->execute(axe_ + "\nreturn typeof window.axe;");
      EXPECT_EQ(loaded.value_or(Json()), Json("object")) << (loaded ? loaded->dump() : loaded.error());
    }
    const auto found = session_->execute_async(R"js(
      const done = arguments[arguments.length - 1];
      const settled = async () => {
        for (;;) {
          const finite = document.getAnimations().filter(
            (a) => a.playState === 'running' && a.effect?.getComputedTiming().iterations !== Infinity);
          if (finite.length === 0) return;
          await Promise.all(finite.map((a) => a.finished.catch(() => {})));
        }
      };
      const measured = async () => {
        for (let round = 0; round < 5; ++round) {
          await settled();
          let moved = false;
          const moving = () => (moved = true);
          document.addEventListener('animationstart', moving, true);
          document.addEventListener('transitionrun', moving, true);
          try {
            const result = await window.axe.run(document, { resultTypes: ['violations'] });
            if (!moved) return result;
          } finally {
            document.removeEventListener('animationstart', moving, true);
            document.removeEventListener('transitionrun', moving, true);
          }
        }
        throw new Error('the page never held still through a measure');
      };
      measured().then(
        (result) => done(result.violations
          .filter((v) => v.impact === 'serious' || v.impact === 'critical')
          .map((v) => `${v.id}: ${v.nodes.map((node) => `${node.target.join(' ')} (${node.failureSummary ?? ''})`).join(', ')}`)),
        (error) => done([`axe did not run: ${error}`]));
    )js");
    if (!found || !found->is_array())
      return {"axe did not answer: " + (found ? found->dump() : found.error())};
    return found->get<std::vector<std::string>>();
  }

  // The view at rest, with the pointer over each shown, enabled primary
  // button, and with the focus moved by Tab through its first controls.
  void measure(const std::string& view) {
    if (stopped()) return;
    views_.push_back(state_ + " " + view);
    std::cout << "axe: " << views_.back() << std::endl;
    auto note = [&](const std::string& how, const std::vector<std::string>& found) {
      for (const std::string& finding : found) {
        findings_.push_back(state_ + " " + view + how + ": " + finding);
        std::cout << "axe finding: " << findings_.back() << std::endl;
      }
    };
    note("", serious());
    const Json count = read(R"js(
      // Those a pointer can reach: enabled, and not under another dialog's backdrop.
      const reachable = (button) => {
        button.scrollIntoView({ block: 'nearest', behavior: 'instant' });
        const box = button.getBoundingClientRect();
        return box.width > 0 && button.contains(document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2));
      };
      const shown = [...document.querySelectorAll('.button-primary')].filter((b) => !b.disabled && reachable(b));
      shown.forEach((button, index) => (button.dataset.axeHover = String(index)));
      return shown.length;
    )js");
    for (int i = 0; count.is_number() && i < count.get<int>(); ++i) {
      const std::string css = "[data-axe-hover='" + std::to_string(i) + "']";
      const auto button = session_->find(css);
      if (!button) continue;
      const Status hovered = session_->hover(*button);
      ASSERT_TRUE(hovered) << view << ": " << hovered.error();
      EXPECT_EQ(poll_for(Json(true),
                         [&] {
                           return read(
                               "return document.querySelector(arguments[0])?.matches(':hover') ?? true",
                               Json::array({css}));
                         }),
                Json(true))
          << view << ": the pointer never came over primary button " << i;
      note(" (pointer over primary button " + std::to_string(i) + ")", serious());
    }
    // The pointer leaves for the window's corner, over nothing that reacts.
    if (const auto body = session_->find("body")) (void)session_->hover(*body);
    for (int step = 0; step < 3; ++step) {
      const auto focused = session_->find(":focus");
      const std::string at = focused ? *focused : shown(*session_, "body");
      if (!session_->type(at, kTab)) break;
      note(" (focus after " + std::to_string(step + 1) + " Tab)", serious());
    }
  }

  // Escape closes the top dialog; the ones under it stay. Escape is heard by
  // the whole document, so when the Tabs left the focus on the page the press
  // goes there.
  void close_dialog() {
    const Json before = dialogs();
    const auto focused = session_->find(":focus");
    ASSERT_TRUE(session_->type(focused ? *focused : shown(*session_, "body"), kEscape));
    const Json fewer = Json(before.get<int>() - 1);
    EXPECT_EQ(poll_for(fewer, [&] { return dialogs(); }), fewer);
  }
  Json dialogs() { return read("return document.querySelectorAll('[role=dialog]').length"); }

  // The static card the window shows before the interface has loaded, drawn
  // from the page's own markup in place of the interface.
  void measure_boot_card() {
    const auto drawn = session_->execute(R"js(
      const page = new DOMParser().parseFromString(arguments[0], 'text/html');
      document.documentElement.lang = page.documentElement.lang;
      document.getElementById('root').replaceWith(page.getElementById('root'));
      return !!document.getElementById('corvi-boot-fallback');
    )js",
                                         Json::array({read_file(CORVI_UI_INDEX)}));
    ASSERT_EQ(drawn.value_or(Json()), Json(true)) << (drawn ? drawn->dump() : drawn.error());
    views_.push_back("boot card");
    for (const std::string& finding : serious())
      findings_.push_back("boot card: " + finding);
    test_support::reload_page(*session_);
  }

  void measure_workspace_and_dialogs(const std::string& feedback_label) {
    measure("workspace");
    if (stopped()) return;
    // Every settings page, the Account entry first.
    click("[data-testid=open-settings]");
    // The settings load with their first opening.
    ASSERT_FALSE(shown(*session_, "[data-testid=settings-account-entry]").empty());
    const Json tabs = read(
        "return [...document.querySelectorAll('[data-testid^=settings-tab-]')].map((t) => t.dataset.testid)");
    ASSERT_TRUE(tabs.is_array() && !tabs.empty()) << tabs.dump();
    click("[data-testid=settings-account-entry]");
    ASSERT_FALSE(shown(*session_, "[data-testid=settings-page-user]").empty());
    measure("settings page user");
    if (stopped()) return;
    for (const Json& tab : tabs) {
      const std::string id = tab.get<std::string>().substr(std::string("settings-tab-").size());
      click("[data-testid=settings-tab-" + id + "]");
      ASSERT_FALSE(shown(*session_, "[data-testid=settings-page-" + id + "]").empty());
      measure("settings page " + id);
      if (stopped()) return;
    }
    click("[data-testid=settings-tab-usage]");
    click("[data-testid=usage-top-up]");
    // The dialog shows its pay button once the server's packages have come;
    // until then, or when they failed, it says so.
    ASSERT_FALSE(shown(*session_, "[data-testid=billing-pay]").empty())
        << "the dialogs show: "
        << read("return [...document.querySelectorAll('[role=dialog]')].map((d) => d.textContent)").dump();
    measure("top-up dialog");
    if (stopped()) return;
    close_dialog();
    click("[data-testid=settings-close]");
    EXPECT_EQ(poll_for(Json(0), [&] { return dialogs(); }), Json(0));
    click("[data-testid=sidebar] button[aria-label=\"" + feedback_label + "\"]");
    ASSERT_FALSE(shown(*session_, "[data-testid=feedback-message]").empty());
    measure("feedback dialog");
    if (stopped()) return;
    close_dialog();
  }

  // The guide opens by itself for an account that has not seen it.
  void measure_guide() {
    ASSERT_EQ(read(R"js(
      for (const key of Object.keys(localStorage))
        if (key.startsWith('corvi.desktop.onboarding.aeSetup.')) localStorage.removeItem(key);
      return true;
    )js"),
              Json(true));
    test_support::reload_page(*session_);
    use_theme();
    for (const std::string step : {"welcome", "account", "ae", "firstTask", "quickCorvi"}) {
      ASSERT_FALSE(shown(*session_, "[data-testid=onboarding-step-" + step + "]").empty()) << step;
      measure("first-run guide step " + step);
      if (stopped()) return;
      if (std::string(step) != "quickCorvi") click("[data-testid=onboarding-next]");
    }
    test_support::first_run_seen(*session_);
    test_support::reload_page(*session_);
    ASSERT_FALSE(shown(*session_, "[data-testid=signed-in] [data-testid=composer-editor]").empty());
    use_theme();
  }

  // The quick window in its own window, opened by its shortcut as a user
  // opens it (the first press makes the window, later ones show it again);
  // the main window takes the focus back afterwards.
  void measure_quick_window() {
    const Json shortcut = {{"shortcut", "CommandOrControl+Shift+Space"}};
    ASSERT_EQ(poll_for(Json(true),
                       [&] {
                         const auto held = session_->invoke("global_shortcut:is_registered", shortcut);
                         return held ? held->value("ok", Json()) : Json();
                       }),
              Json(true));
    ASSERT_TRUE(input_->chord({"Control_L", "Shift_L", "space"}));
    std::string quick;
    poll_for(Json(true), [&] {
      for (const Json& handle : session_->window_handles().value_or(Json::array()))
        if (handle.is_string() && handle != main_) quick = handle.get<std::string>();
      return Json(!quick.empty());
    });
    ASSERT_FALSE(quick.empty()) << "the shortcut opened no window";
    ASSERT_TRUE(session_->switch_to_window(quick));
    ASSERT_FALSE(shown(*session_, "[data-testid=quick-corvi] [data-testid=quick-editor]").empty());
    EXPECT_EQ(poll_for(Json("visible"), [&] { return read("return document.visibilityState"); }),
              Json("visible"));
    use_theme();
    measure("quick window");
    ASSERT_TRUE(session_->switch_to_window(main_));
    ASSERT_TRUE(bool(session_->invoke("show_main_window", Json::object())));
  }

  // Every view in `language` and `theme`; then what was measured and what
  // was found.
  void walk(const std::string& language, const std::string& theme, const std::string& feedback_label) {
    use_language(language);
    theme_ = theme;
    state_ = "[" + language + ", " + theme + "]";
    use_theme();
    measure_workspace_and_dialogs(feedback_label);
    if (stopped()) return;
    measure_quick_window();
    if (stopped()) return;
    measure_guide();
    if (stopped()) return;
    std::cout << "axe measured " << views_.size() << " views:\n";
    for (const std::string& view : views_)
      std::cout << "  " << view << "\n";
    std::string all;
    for (const std::string& finding : findings_)
      all += "\n  " + finding;
    EXPECT_TRUE(findings_.empty()) << findings_.size() << " serious or critical findings:" << all;
  }

  fake_corvi_server::FakeCorviServer server_{{.demo_email = "axe.user@corvi.local"}};
  PrivateFolders folders_;
  std::unique_ptr<test_support::WebDriverSession> session_;
  // Opened on the run's own display, once there is one.
  std::optional<test_support::XInput> input_;
  std::string main_;
  std::string axe_;
  std::string state_;
  std::string theme_;
  std::vector<std::string> views_;
  std::vector<std::string> findings_;
  bool told_ended_ = false;
};

// One language and theme a case (the language's name for the feedback
// button with it), so that each walk keeps within a test's time limit on a
// busy machine; the boot card is measured once.
struct Walk {
  std::string language;
  std::string theme;
  std::string feedback_label;
};

void PrintTo(const Walk& walk, std::ostream* out) {
  *out << walk.language << ", " << walk.theme;
}

class AxeWalk : public AxeWindow, public ::testing::WithParamInterface<Walk> {};

TEST_P(AxeWalk, EveryViewHasNoSeriousFinding) {
  if (GetParam().language == "en" && GetParam().theme == "light") measure_boot_card();
  walk(GetParam().language, GetParam().theme, GetParam().feedback_label);
}

INSTANTIATE_TEST_SUITE_P(LanguagesAndThemes, AxeWalk,
                         ::testing::Values(Walk{"en", "light", "Open feedback"},
                                           Walk{"en", "dark", "Open feedback"},
                                           Walk{"zh-CN", "light", "打开反馈"},
                                           Walk{"zh-CN", "dark", "打开反馈"}),
                         [](const ::testing::TestParamInfo<Walk>& info) {
                           return (info.param.language == "en" ? std::string("English") : "Chinese") +
                                  (info.param.theme == "light" ? "Light" : "Dark");
                         });

}  // namespace
