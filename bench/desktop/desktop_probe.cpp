// corvi-desktop-probe: the desktop application exactly as corvi-desktop runs
// it (corvi_desktop_lib::run()), with one probe on its pages for the desktop
// benchmarks. The probe is set through the environment, which the program
// clears before anything else reads it, so the application sees the same
// arguments and children inherit the same variables as in a user's start:
//   CORVI_PROBE_READY  the body of an async function each page awaits once
//                      it has loaded: what has to show before the paint counts
//   CORVI_PROBE_EXIT   "1": end the process at once after printing
// Once a page's wait has ended and it has painted twice more, the program
// prints "painted". A wait that threw prints "probe failed: " and what threw
// (its stack where the page gives one), and the program ends with status 1.

#include <fmt/format.h>
#include <glib.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/subprocess.h"
#include "framework/page_probes.h"
#include "shell/corvi_desktop_lib.h"

namespace {

struct Probe {
  std::string ready;
  bool exit = false;
};

const Probe& probe() {
  static const Probe instance = [] {
    Probe out;
    if (const char* ready = std::getenv("CORVI_PROBE_READY")) out.ready = ready;
    const char* exit = std::getenv("CORVI_PROBE_EXIT");
    out.exit = exit != nullptr && std::string(exit) == "1";
    return out;
  }();
  return instance;
}

// Prints the probe's answer: "painted", or why the wait failed, which ends
// the process.
void on_answer(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  std::string answer = "probe failed: ";
  if (value == nullptr) {
    answer += error != nullptr ? error->message : "the script ended without a value";
    g_clear_error(&error);
  } else {
    char* text = jsc_value_to_string(value);
    answer = text;
    g_free(text);
    g_object_unref(value);
  }
  std::printf("%s\n", answer.c_str());
  std::fflush(stdout);
  if (answer != "painted") std::_Exit(1);
  if (probe().exit) std::_Exit(0);
}

// Runs the probe on every web view whose page finishes loading; only the main
// window's page ever shows the workspace. What the wait throws is its answer,
// so the bench can say what in the page failed.
gboolean on_load_changed(GSignalInvocationHint*, guint count, const GValue* values, gpointer) {
  if (count < 2) return TRUE;
  if (static_cast<WebKitLoadEvent>(g_value_get_enum(&values[1])) != WEBKIT_LOAD_FINISHED) return TRUE;
  const std::string body = fmt::format(R"js(
    try {{
      {}
    }} catch (error) {{
      return 'probe failed: ' + String(error) + (error?.stack ? ' at ' + error.stack.replace(/\n/g, ' | ') : '');
    }}
    {})js",
                                       probe().ready, page_probes::kPainted);
  webkit_web_view_call_async_javascript_function(WEBKIT_WEB_VIEW(g_value_get_object(&values[0])),
                                                 body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                 on_answer, nullptr);
  return TRUE;
}

}  // namespace

int main() {
  probe();
  ::unsetenv("CORVI_PROBE_READY");
  ::unsetenv("CORVI_PROBE_EXIT");

  corvi_desktop_lib::start_process();
  subprocess::ignore_sigpipe();
  // The hook goes in at the loop's first turn: the toolkit is up by then,
  // and no page can have finished loading before the loop turned.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer) -> gboolean {
        g_type_class_ref(WEBKIT_TYPE_WEB_VIEW);
        g_signal_add_emission_hook(g_signal_lookup("load-changed", WEBKIT_TYPE_WEB_VIEW), 0, on_load_changed,
                                   nullptr, nullptr);
        return G_SOURCE_REMOVE;
      },
      nullptr, nullptr);
  return corvi_desktop_lib::run();
}
