// corvi-test-host: a small application on the framework's GTK backend with a
// test dispatcher, for the real-window tests and the desktop benchmarks.
//
//   corvi-test-host [--app-assets] [--print-painted | --exit-when-painted | --bench-invoke N] [corvi://...]
//
// It shows the fixture page (tests/framework/fixtures/dist), or with
// --app-assets the embedded interface. Commands it answers (any other name
// gets the framework's answers):
//   get_app_status {…}       → {"window": <caller>, "args": <the arguments>}
//   get_app_status {"composited": true}
//                            → whether the caller's page is composited now
//   renderer_log_error {line} → prints the line on standard error
//   show_quick_corvi {}      → opens or shows the window "quick-corvi"
// Once a navigation has been decided it emits "test-navigation-decided" {uri}.
// Deep links that reach it (on start or from a second launch) are emitted to
// every window as "corvi-deep-link" {urls}. It prints "ready" once its event
// loop runs, and ends with code 0 on SIGTERM.
//
// --print-painted: once the first page has loaded and painted, prints
//   "painted"; --exit-when-painted then also exits at once (a benchmark times
//   the whole run).
// --bench-invoke N: once loaded, times N `invoke` round trips of the page
//   (page_probes::RoundTrips) and prints {"p50": ms, "p99": ms}, then exits.

#include <glib-unix.h>

#include <charconv>
#include <cstdio>
#include <functional>
#include <iostream>
#include <tuple>

#include "common/blocking.h"
#include "framework/app.h"
#include "framework/gtk/gtk_internal.h"
#include "framework/page_probes.h"
#include "shell/corvi_context.h"

namespace framework_test {
framework::AssetTable fixture_assets();
}

namespace {

using framework::AppHandle;
using framework::CommandCall;

struct Options {
  bool app_assets = false;
  bool print_painted = false;
  bool exit_when_painted = false;
  int bench_invoke = 0;
};

constexpr std::string_view kDefineCall =
    R"js(window.__probeCall = (i) => window.__CORVI_BRIDGE__.invoke("get_app_status", { i });)js";

bool handle_command(const AppHandle& app, CommandCall& call) {
  if (call.name == "get_app_status" && call.args == Json{{"composited", true}}) {
    auto window = std::dynamic_pointer_cast<framework::gtk::AppWindow>(app.get_window(call.window));
    auto composited = window ? window->is_composited() : fail("no window " + call.window);
    if (composited)
      call.responder.resolve(*composited);
    else
      call.responder.reject(composited.error());
    return true;
  }
  if (call.name == "get_app_status") {
    call.responder.resolve({{"window", call.window}, {"args", call.args}});
    return true;
  }
  if (call.name == "renderer_log_error") {
    const auto line = framework::arg<std::string>(call, "line");
    if (!line) {
      call.responder.reject(line.error());
    } else {
      std::cerr << *line << "\n";
      call.responder.resolve(nullptr);
    }
    return true;
  }
  if (call.name == "show_quick_corvi") {
    run_blocking([app, responder = call.responder]() -> Status {
      if (auto window = app.get_window("quick-corvi")) {
        if (Status shown = window->show(); !shown) {
          responder.reject(shown.error());
        } else {
          responder.resolve({{"ok", true}});
        }
        return {};
      }
      auto created = app.create_window({.label = "quick-corvi",
                                        .url = "index.html?mode=quick-corvi",
                                        .title = "Quick Corvi",
                                        .inner_size = {640, 360},
                                        .min_inner_size = framework::Size{520, 320}});
      if (created)
        responder.resolve({{"ok", true}});
      else
        responder.reject(created.error());
      return {};
    });
    return true;
  }
  return false;
}

// Sees every navigation decision of a web view before the framework's
// handler makes it, and once it is made emits "test-navigation-decided"
// {uri} to the pages, so a test waits for the decision itself.
gboolean on_decide_policy_emitted(GSignalInvocationHint*, guint count, const GValue* values, gpointer data) {
  if (count < 3 || g_value_get_enum(&values[2]) != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return TRUE;
  auto* decision = WEBKIT_NAVIGATION_POLICY_DECISION(g_value_get_object(&values[1]));
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(decision);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  struct Decided {
    const AppHandle* app;
    std::string uri;
  };
  // An idle source runs after this emission, whose handlers decide.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer decided) -> gboolean {
        const auto& d = *static_cast<Decided*>(decided);
        std::ignore = d.app->emit("test-navigation-decided", {{"uri", d.uri}});
        return G_SOURCE_REMOVE;
      },
      new Decided{static_cast<const AppHandle*>(data), uri ? uri : ""},
      [](gpointer decided) { delete static_cast<Decided*>(decided); });
  return TRUE;  // stay for later emissions
}

void emit_deep_links(const AppHandle& app, std::string_view payload) {
  auto urls = json_policy::parse(payload);
  if (urls && urls->is_array() && !urls->empty())
    std::ignore = app.emit("corvi-deep-link", {{"urls", *urls}});
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::vector<std::string> args = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--app-assets") {
      options.app_assets = true;
    } else if (arg == "--print-painted") {
      options.print_painted = true;
    } else if (arg == "--exit-when-painted") {
      options.exit_when_painted = true;
    } else if (arg == "--bench-invoke" && i + 1 < argc) {
      const std::string_view count = argv[++i];
      std::from_chars(count.data(), count.data() + count.size(), options.bench_invoke);
    } else {
      args.emplace_back(arg);
    }
  }

  auto context = corvi_context::generate();
  if (!context) {
    std::cerr << "corvi-test-host: " << context.error() << "\n";
    return 1;
  }
  if (!options.app_assets) context->assets = framework_test::fixture_assets();

  framework::Builder builder;
  builder.args(args)
      .single_instance([](const AppHandle& app, std::vector<std::string>, std::string) {
        if (auto main = app.get_window("main")) {
          std::ignore = main->show();
          std::ignore = main->set_focus();
        }
      })
      .deep_links()
      .dialogs()
      .global_shortcuts()
      .opener()
      .menu([](const AppHandle& app) { return framework::Menu::standard(app); })
      .setup([](const AppHandle& app) -> Status {
        auto current = app.deep_links().get_current();
        if (!current) return fail(std::move(current.error()));
        if (!current->empty()) std::ignore = app.emit("corvi-deep-link", {{"urls", *current}});
        app.deep_links().on_open_url([app](std::string_view payload) { emit_deep_links(app, payload); });
        return {};
      })
      .invoke_handler(handle_command);

  auto built = builder.build(std::move(*context), framework::BackendKind::Gtk);
  if (!built) {
    std::cerr << "corvi-test-host: " << built.error() << "\n";
    return 1;
  }
  AppHandle app = built->handle();
  g_signal_add_emission_hook(g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), 0,
                             on_decide_policy_emitted, &app, nullptr);
  g_unix_signal_add(
      SIGTERM,
      [](gpointer data) -> gboolean {
        static_cast<AppHandle*>(data)->exit(0);
        return G_SOURCE_REMOVE;
      },
      &app);

  if (options.print_painted || options.exit_when_painted || options.bench_invoke > 0) {
    auto window = std::dynamic_pointer_cast<framework::gtk::AppWindow>(app.get_window("main"));
    if (!window) return 1;
    if (options.bench_invoke > 0)
      page_probes::when_loaded(window->view(), [count = options.bench_invoke](WebKitWebView* view) {
        page_probes::RoundTrips::start(view, std::string(kDefineCall), count);
      });
    else
      page_probes::when_loaded(window->view(), [stay = !options.exit_when_painted](WebKitWebView* view) {
        page_probes::report_painted(view, stay);
      });
  }
  return built->run([](const AppHandle&, const framework::RunEvent& event) {
    if (event.kind == framework::RunEventKind::Ready) std::cout << "ready" << std::endl;
  });
}
