/*
 * Runs the desktop application on a headless backend and drives its windows, menu, deep links and
 * commands from outside. Most tests build an App, which starts the event loop, then act through a
 * command, a menu click or a simulated second launch, and read back window state or recorded
 * events. Effects that pass through the loop are awaited with eventually, not read at once. The
 * link and menu rules are tested on plain values without an app. All tests share one temporary
 * home, applied before the first of them starts.
 */
#include "shell/windows.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "shell/corvi_desktop_lib.h"
#include "support/eventually.h"
#include "support/headless_app.h"
#include "support/temp_home.h"

namespace {

using namespace std::chrono_literals;

// The application's start-up builds its files in this home, not the real one.
const test_support::TempHome kHome;
// Initialisers at namespace scope run from top to bottom within a file, so the home exists by now
// and is in force before a test can build an App. The comma expression only gives the call a
// variable to initialise.
const bool kHomeApplied = (kHome.apply(), true);

// The application as corvi-desktop builds it, on the headless backend, with
// its event loop running and every emitted window event recorded.
class App : public test_support::HeadlessApp {
 public:
  // The delay for the quick window is cut to 1 ms so that the tests do not wait for it.
  App()
      : HeadlessApp(*corvi_desktop_lib::builder({.quick_corvi_delay = 1ms}), corvi_desktop_lib::context(),
                    corvi_desktop_lib::on_run_event) {}

  // The calling window's label matters, because permissions are checked per window; main is the
  // default.
  Result<Json> call(const std::string& name, Json args = Json::object(), const std::string& window = "main") {
    return invoke(window, name, std::move(args));
  }
  std::shared_ptr<framework::Window> window(std::string_view label) const {
    return handle().get_window(label);
  }
  // Keeps just the name and payload of each event, in the order they were emitted, so that a whole
  // list can be compared at once.
  std::vector<Json> event_list() const {
    std::vector<Json> out;
    for (const auto& emitted : events())
      out.push_back(Json{{"event", emitted.event}, {"payload", emitted.payload}});
    return out;
  }
};

using test_support::eventually;

// A missing window and a failed query both count as not visible, so a caller may pass the result
// of a lookup straight in.
bool visible(const std::shared_ptr<framework::Window>& window) {
  return window && window->is_visible().value_or(false);
}

// Eight threads ask at the same moment. All must be answered ok, including those that arrive while
// the window is still being made.
TEST(QuickWindow, ConcurrentRequestsCreateOneWindow) {
  App app;
  std::vector<std::future<Result<Json>>> answers;
  for (int i = 0; i < 8; ++i) {
    answers.push_back(std::async(std::launch::async, [&] { return app.call("show_quick_corvi"); }));
  }
  for (auto& answer : answers) {
    const auto result = answer.get();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->dump(), R"({"ok":true})");
  }
  const auto quick = app.window("quick-corvi");
  ASSERT_NE(quick, nullptr);
  EXPECT_TRUE(visible(quick));
  EXPECT_EQ(quick->inner_size().value_or(framework::Size{}), (framework::Size{640, 360}));

  // Closed by the user, it is created again on the next request.
  ASSERT_TRUE(quick->close());
  // Closing takes effect through the loop. Until the label is free, a new request could still find
  // the window that is going away.
  ASSERT_TRUE(eventually([&] { return app.window("quick-corvi") == nullptr; }));
  ASSERT_TRUE(app.call("show_quick_corvi").has_value());
  const auto again = app.window("quick-corvi");
  ASSERT_NE(again, nullptr);
  // The old pointer is still held here, so the new window cannot happen to get the same address,
  // and comparing pointers is enough.
  EXPECT_NE(again, quick);
  EXPECT_TRUE(visible(again));
}

// Four ways lead back to the main window, and all must have the same effect: main visible and not
// minimised, the quick window hidden.
TEST(MainWindow, IsBroughtBackAndTheQuickWindowHiddenFromEveryRoute) {
  App app;
  const auto main = app.window("main");
  ASSERT_NE(main, nullptr);
  const struct {
    const char* route;
    std::function<void()> act;
  } routes[] = {
      {"command", [&] { EXPECT_EQ(app.call("show_main_window")->dump(), R"({"ok":true})"); }},
      {"reopen", [&] { corvi_desktop_lib::on_run_event(app.handle(), {framework::RunEventKind::Reopen}); }},
      {"second launch", [&] { app.controls().second_launch({"corvi-desktop"}, "/"); }},
      {"menu", [&] { ASSERT_TRUE(app.controls().click_menu_item("back_to_corvi")); }},
  };
  // Each round first shows the quick window and both minimises and hides main, so a route that
  // undid only one of the two would fail.
  for (const auto& route : routes) {
    SCOPED_TRACE(route.route);
    ASSERT_TRUE(app.call("show_quick_corvi").has_value());
    ASSERT_TRUE(main->minimize());
    ASSERT_TRUE(main->hide());
    route.act();
    app.controls().flush();
    // A failed query counts as minimised here, so an error cannot pass for success.
    EXPECT_TRUE(eventually([&] { return visible(main) && !main->is_minimized().value_or(true); }));
    EXPECT_FALSE(visible(app.window("quick-corvi")));
  }
}

// With main destroyed and the quick window never created there is nothing to show or hide, and the
// answer is still ok.
TEST(MainWindow, ShowingItNeverFailsEvenWithoutWindows) {
  App app;
  ASSERT_TRUE(app.window("main")->destroy());
  EXPECT_EQ(windows::show_main_window(app.handle()).dump(), R"({"ok":true})");
}

// A link counts when its host is quick-corvi, whatever follows, or when its path without the outer
// slashes is exactly quick-corvi. So other//quick-corvi// matches and other/quick-corvi/x does
// not. The scheme must be corvi in any case, but the name itself is case-sensitive.
TEST(DeepLinks, QuickCorviLinksAreRecognised) {
  const struct {
    const char* url;
    bool quick;
  } cases[] = {
      {"corvi://quick-corvi", true},
      {"corvi://quick-corvi/anything?x#y", true},
      {"corvi:quick-corvi", true},
      {"corvi:///quick-corvi/", true},
      {"corvi://other/quick-corvi", true},
      {"corvi://other//quick-corvi//", true},
      {"CORVI://quick-corvi", true},
      {"corvi://Quick-Corvi", false},
      {"corvi://other/quick-corvi/x", false},
      {"corvi://other/settings", false},
      {"corvi:", false},
      {"https://quick-corvi/", false},
      {"other://x/quick-corvi", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto url = web_url::parse(c.url);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(windows::is_quick_corvi_link(*url), c.quick);
  }
}

TEST(DeepLinks, EveryLinkIsForwardedAndAQuickLinkOpensTheQuickWindow) {
  App app;
  corvi_desktop_lib::on_deep_link_payload(app.handle(), R"(["corvi://other/x", "CORVI://Settings"])",
                                          {.quick_corvi_delay = 1ms});
  EXPECT_EQ(app.event_list(),
            (std::vector<Json>{{{"event", "corvi-deep-link"},
                                {"payload", {{"urls", {"corvi://other/x", "corvi://Settings"}}}}}}));

  // Unreadable payloads and empty lists change nothing.
  for (const char* payload : {"", "{}", R"(["corvi://x", 3])", R"(["not a url"])", "[]"}) {
    corvi_desktop_lib::on_deep_link_payload(app.handle(), payload, {.quick_corvi_delay = 1ms});
  }
  EXPECT_EQ(app.event_list().size(), 1u);
  EXPECT_EQ(app.window("quick-corvi"), nullptr);

  // As a second launch with a link hands it over.
  app.controls().second_launch({"corvi-desktop", "corvi://quick-corvi", "corvi:quick-corvi"}, "/");
  ASSERT_TRUE(eventually([&] { return visible(app.window("quick-corvi")); }));
  // The program name in front of the arguments is left out, and two quick links still make one
  // event.
  EXPECT_EQ(app.event_list().back(),
            (Json{{"event", "corvi-deep-link"},
                  {"payload", {{"urls", {"corvi://quick-corvi", "corvi:quick-corvi"}}}}}));
}

// Inside the submenu a separator comes first, so one existing item grows to four. At the top level
// the two items are appended without one, giving three.
TEST(Menu, TheTwoItemsGoToTheWindowSubmenuOrTheTopLevel) {
  framework::Menu with_window;
  with_window.items.push_back({.kind = framework::MenuItem::Kind::Submenu,
                               .id = "window",
                               .text = "Window",
                               .children = {{.id = "minimize", .text = "Minimize"}}});
  windows::add_window_items(with_window);
  ASSERT_EQ(with_window.items.size(), 1u);
  const auto& children = with_window.items[0].children;
  ASSERT_EQ(children.size(), 4u);
  EXPECT_EQ(children[1].kind, framework::MenuItem::Kind::Separator);
  EXPECT_EQ(children[2].id, "quick_corvi");
  EXPECT_EQ(children[2].text, "Quick Corvi");
  EXPECT_EQ(children[3].id, "back_to_corvi");
  EXPECT_EQ(children[3].text, "Back to Corvi");
  EXPECT_FALSE(children[3].accelerator.has_value());

  framework::Menu without;
  // The id alone does not make it the Window submenu: this entry is an ordinary item, so the new
  // items go to the top level.
  without.items.push_back({.kind = framework::MenuItem::Kind::Item, .id = "window", .text = "Window"});
  windows::add_window_items(without);
  ASSERT_EQ(without.items.size(), 3u);
  EXPECT_EQ(without.items[1].id, "quick_corvi");
  EXPECT_EQ(without.items[2].id, "back_to_corvi");
}

TEST(Menu, QuickCorviShowsTheWindowAgainWithoutCreatingIt) {
  App app;
  ASSERT_TRUE(app.controls().click_menu_item("quick_corvi"));
  ASSERT_TRUE(eventually([&] { return visible(app.window("quick-corvi")); }));
  const auto quick = app.window("quick-corvi");
  // Clicks while the window is visible, hides it at once and clicks again. However these overlap,
  // the window must end up visible and be the same one as before.
  ASSERT_TRUE(app.controls().click_menu_item("quick_corvi"));
  ASSERT_TRUE(quick->hide());
  ASSERT_TRUE(app.controls().click_menu_item("quick_corvi"));
  ASSERT_TRUE(eventually([&] { return visible(app.window("quick-corvi")); }));
  EXPECT_EQ(app.window("quick-corvi"), quick);
}

// Calls from main and quick-corvi are let through, and another label is refused before the command
// runs. An unrecognised locale is not an error but answers null.
TEST(Commands, PassThePermissionCheckOfBothWindowsOnly) {
  App app;
  ASSERT_TRUE(app.call("show_quick_corvi").has_value());
  EXPECT_EQ(app.call("set_ui_locale", {{"locale", " zh-Hant "}}, "main")->dump(), R"("zh-CN")");
  EXPECT_EQ(app.call("set_ui_locale", {{"locale", "fr"}}, "quick-corvi")->dump(), "null");
  EXPECT_EQ(app.call("set_ui_locale", {{"locale", "en"}}, "other").error(),
            "Command set_ui_locale not allowed by ACL");
  EXPECT_EQ(app.call("set_ui_locale").error(),
            framework::argument_error("set_ui_locale", "locale", "missing required key"));
  EXPECT_EQ(app.call("renderer_log_error", {{"line", "hello"}}).error(), "Invalid renderer error log");
  EXPECT_EQ(
      app.call("perf_log_turn", {{"line", 3}}).error(),
      framework::argument_error("perf_log_turn", "line", "invalid type: integer `3`, expected a string"));
}

TEST(Commands, OpenExternalUrlHandsTheNormalisedUrlToTheOpener) {
  App app;
  EXPECT_EQ(app.call("open_external_url", {{"url", " HTTPS://Example.COM "}})->dump(), R"({"ok":true})");
  EXPECT_EQ(app.call("open_external_url", {{"url", "file:///etc/passwd"}}).error(),
            "external URL must use http or https");
  // The spaces are gone, the scheme and host are in lower case and the root path is added. The
  // refused file URL must not appear, so the list has one entry.
  EXPECT_EQ(app.controls().opened_urls(), std::vector<std::string>{"https://example.com/"});
}

TEST(Commands, GetAppStatusAnswersTheStatusObject) {
  App app;
  const auto status = app.call("get_app_status");
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ((*status)["app"], "Corvi");
  EXPECT_TRUE((*status)["aeProcesses"].is_array());
  EXPECT_TRUE(status->contains("osVersion"));
}

}  // namespace
