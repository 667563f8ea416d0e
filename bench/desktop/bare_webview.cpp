// The peer of the desktop benchmarks: a bare WebKitGTK window of the same
// size loading the same embedded page from a custom scheme, with WebKit's
// defaults and none of the host's work (no sandbox, policy, bridge or
// permission check). Its page calls a script-message handler that answers
// with a reply, the platform's own round trip.
//
//   bare_webview [--print-painted | --exit-when-painted | --bench-invoke N]

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>

#include "common/json_policy.h"
#include "framework/embedded_assets.h"
#include "framework/page_probes.h"

namespace {

void on_asset(WebKitURISchemeRequest* request, gpointer) {
  static const framework::AssetTable table = framework::embedded::ui_assets();
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path == "/" || table.find(path) == nullptr) path = "/index.html";
  auto bytes = table.get(path);
  auto* body = new std::string(bytes && *bytes ? std::move(**bytes) : std::string());
  GInputStream* stream =
      g_memory_input_stream_new_from_data(body->data(), static_cast<gssize>(body->size()), nullptr);
  g_object_set_data_full(G_OBJECT(stream), "body", body,
                         [](gpointer data) { delete static_cast<std::string*>(data); });
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(body->size()),
                                   std::string(framework::mime_type_of(path)).c_str());
  g_object_unref(stream);
}

// The same JSON work as the host's command path: read the arguments, answer
// an object built from them.
gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
  gchar* text = jsc_value_to_json(message, 0);
  auto args = json_policy::parse(text ? text : "null");
  g_free(text);
  const Json answer = {{"window", "main"}, {"args", args ? *args : Json()}};
  JSCValue* value = jsc_value_new_from_json(jsc_value_get_context(message), answer.dump().c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
  return TRUE;
}

void on_script_done(GObject* view, GAsyncResult* result, gpointer stay) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value == nullptr) {
    std::cerr << "bare_webview: " << (error ? error->message : "script failed") << "\n";
    std::_Exit(1);
  }
  gchar* text = jsc_value_to_string(value);
  std::cout << text << std::endl;
  g_free(text);
  if (stay == nullptr) std::_Exit(0);
}

// Runs `act` on the view once its page has loaded.
void when_loaded(WebKitWebView* view, std::function<void(WebKitWebView*)> act) {
  using Act = std::function<void(WebKitWebView*)>;
  g_signal_connect_data(
      view, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        if (event == WEBKIT_LOAD_FINISHED) (*static_cast<Act*>(data))(view);
      }),
      new Act(std::move(act)), [](gpointer data, GClosure*) { delete static_cast<Act*>(data); },
      GConnectFlags(0));
}

// Reports the page painted, and ends the process unless `stay`.
void report_painted(WebKitWebView* view, bool stay) {
  webkit_web_view_call_async_javascript_function(view, std::string(page_probes::kPainted).c_str(), -1,
                                                 nullptr, nullptr, nullptr, nullptr, on_script_done,
                                                 stay ? view : nullptr);
}

constexpr std::string_view kDefineCall =
    R"js(window.__probeCall = (i) => window.webkit.messageHandlers.bench.postMessage({ i });)js";

}  // namespace

int main(int argc, char** argv) {
  std::function<void(WebKitWebView*)> probe;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--print-painted" || arg == "--exit-when-painted") {
      probe = [stay = arg == "--print-painted"](WebKitWebView* view) { report_painted(view, stay); };
    } else if (arg == "--bench-invoke" && i + 1 < argc) {
      probe = [count = std::atoi(argv[++i])](WebKitWebView* view) {
        page_probes::RoundTrips::start(view, std::string(kDefineCall), count);
      };
    }
  }

  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "app", on_asset, nullptr, nullptr);
  WebKitUserContentManager* scripts = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(scripts, "bench", nullptr);
  g_signal_connect(scripts, "script-message-with-reply-received::bench", G_CALLBACK(on_message), nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 860);
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", scripts, nullptr));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  if (probe) when_loaded(view, std::move(probe));
  webkit_web_view_load_uri(view, "app://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
