// corvi-desktop-probe: the desktop application exactly as corvi-desktop runs
// it (corvi_desktop_lib::run()), with one probe on its pages for the desktop
// benchmarks. The probe is set through the environment, which the program
// clears before anything else reads it, so the application sees the same
// arguments and children inherit the same variables as in a user's start:
//   CORVI_PROBE_READY  the body of an async function each page awaits once
//                      it has loaded: what has to show before the paint counts
//   CORVI_PROBE_EXIT   "1": end the process at once after printing
// Once a page's wait has ended and it has painted twice more, the program
// prints "painted" (page_probes::report_painted).

#include <glib.h>
#include <webkit2/webkit2.h>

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

// Runs the probe on every web view whose page finishes loading; only the main
// window's page ever shows the workspace.
gboolean on_load_changed(GSignalInvocationHint*, guint count, const GValue* values, gpointer data) {
  if (count < 2) return TRUE;
  if (static_cast<WebKitLoadEvent>(g_value_get_enum(&values[1])) != WEBKIT_LOAD_FINISHED) return TRUE;
  const auto& probe = *static_cast<const Probe*>(data);
  page_probes::report_painted(WEBKIT_WEB_VIEW(g_value_get_object(&values[0])), !probe.exit, probe.ready);
  return TRUE;
}

}  // namespace

int main() {
  static Probe probe;
  if (const char* ready = std::getenv("CORVI_PROBE_READY")) probe.ready = ready;
  probe.exit =
      std::getenv("CORVI_PROBE_EXIT") != nullptr && std::string(std::getenv("CORVI_PROBE_EXIT")) == "1";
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
                                   &probe, nullptr);
        return G_SOURCE_REMOVE;
      },
      nullptr, nullptr);
  return corvi_desktop_lib::run();
}
