#include "framework/gtk/gtk_backend.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>

#include "common/log.h"
#include "common/wait_guard.h"
#include "framework/gtk/gtk_internal.h"
#include "framework/interface_locale.h"
#include "framework/test_automation.h"

namespace framework {
namespace gtk {
namespace {

using Headers = std::vector<std::pair<const char*, std::string>>;

// Answers one request of a custom scheme.
void respond(WebKitURISchemeRequest* request, guint status, const std::string& mime_type, std::string body,
             const Headers& headers) {
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, mime_type.c_str());
  SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers)
    soup_message_headers_append(soup_headers, name, value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, soup_headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

std::string request_header(WebKitURISchemeRequest* request, const char* name) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* value = headers ? soup_message_headers_get_one(headers, name) : nullptr;
  return value ? value : "";
}

constexpr gsize kBodyChunk = gsize{64} * 1024;

// Parses the arguments of one call and hands it to the core; the answer
// finishes the request on the event-loop thread.
void dispatch_call(AppCore& core, WebKitURISchemeRequest* request, std::string command,
                   const std::string& label, bool own_origin, std::string_view body, const Headers& cors) {
  Json args = Json::object();
  if (!body.empty()) {
    const std::string_view byte_arrays = core.setup().ipc_body_limits.byte_arrays_for(command);
    auto parsed = byte_arrays.empty() ? json_policy::parse(body)
                                      : json_policy::parse_with_byte_arrays(body, std::span(&byte_arrays, 1));
    if (!parsed)
      return respond(request, 400, "text/plain; charset=utf-8",
                     fmt::format("invalid arguments of command `{}`: {}", command, parsed.error()), cors);
    args = std::move(*parsed);
  }
  g_object_ref(request);
  Responder responder(command, [&core, request, cors](Result<Json> answer) {
    // Answers may come from any thread; the request is finished on the main one.
    auto finish = [request, cors, answer = std::move(answer)]() mutable {
      if (answer)
        respond(request, 200, "application/json", answer_text(*answer), cors);
      else
        respond(request, 400, "text/plain; charset=utf-8", std::move(answer.error()), cors);
      g_object_unref(request);
    };
    if (core.on_main_thread())
      finish();
    else if (!core.queue().post(finish))
      g_object_unref(request);
  });
  core.invoke(label, std::move(command), std::move(args), own_origin, std::move(responder));
}

// One call whose body is read a chunk at a time as the stream delivers it, so
// the loop answers other calls meanwhile and never holds more than the
// command's bound.
struct BodyRead {
  std::weak_ptr<AppCore> core;
  WebKitURISchemeRequest* request;  // a reference of ours
  GInputStream* stream;             // a reference of ours
  std::string command;
  std::string label;
  bool own_origin = false;
  std::size_t limit = 0;
  Headers cors;
  std::string bytes;

  ~BodyRead() {
    g_object_unref(stream);
    g_object_unref(request);
  }

  void refuse(std::string message) const {
    respond(request, 413, "text/plain; charset=utf-8", std::move(message), cors);
  }
  std::string too_large() const {
    return fmt::format("the arguments of command `{}` are larger than {} bytes", command, limit);
  }

  static void next(std::unique_ptr<BodyRead> read) {
    GInputStream* stream = read->stream;
    g_input_stream_read_bytes_async(stream, kBodyChunk, G_PRIORITY_DEFAULT, nullptr, on_chunk,
                                    read.release());
  }

  static void on_chunk(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<BodyRead> read(static_cast<BodyRead*>(data));
    GError* error = nullptr;
    GBytes* chunk = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
    if (chunk == nullptr) {
      read->refuse(fmt::format("failed to read the arguments of command `{}`: {}", read->command,
                               error != nullptr ? error->message : "unknown error"));
      if (error != nullptr) g_error_free(error);
      return;
    }
    gsize size = 0;
    const auto* bytes = static_cast<const char*>(g_bytes_get_data(chunk, &size));
    if (size == 0) {
      g_bytes_unref(chunk);
      if (const auto core = read->core.lock())
        dispatch_call(*core, read->request, std::move(read->command), read->label, read->own_origin,
                      read->bytes, read->cors);
      return;
    }
    if (size > read->limit - read->bytes.size()) {
      g_bytes_unref(chunk);
      return read->refuse(read->too_large());
    }
    read->bytes.append(bytes, size);
    g_bytes_unref(chunk);
    next(std::move(read));
  }
};

// What runs the main queue on the loop: one source for the application's
// life, marked ready from any thread, and ready by itself when the queue is
// due to drain again without a wake. A wake is an atomic store and a wake-up
// of the context, with nothing allocated or attached per wake; a wake while
// the mark is already up costs the store alone.
struct WakeSource {
  GSource source;
  std::atomic<bool> ready;
  // Weakly: the loop may dispatch it while the application goes away on
  // another thread.
  std::weak_ptr<AppCore> core;
  std::optional<MainQueue::Clock::time_point> due;  // on the loop only

  static WakeSource* of(GSource* source) { return reinterpret_cast<WakeSource*>(source); }

  static gboolean prepare(GSource* source, gint* timeout) {
    const WakeSource& wake = *of(source);
    *timeout = -1;
    if (wake.ready.load()) return TRUE;
    if (!wake.due) return FALSE;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake.due - MainQueue::Clock::now());
    if (left.count() <= 0) return TRUE;
    *timeout = static_cast<gint>(left.count());
    return FALSE;
  }
  static gboolean check(GSource* source) {
    const WakeSource& wake = *of(source);
    return wake.ready.load() || (wake.due && *wake.due <= MainQueue::Clock::now());
  }
  static gboolean dispatch(GSource* source, GSourceFunc, gpointer) {
    WakeSource& wake = *of(source);
    // Lowered first: a task posted while the queue drains raises it again.
    wake.ready.store(false);
    wake.due.reset();
    if (const auto core = wake.core.lock()) {
      core->queue().drain();
      wake.due = core->queue().due();
    }
    return G_SOURCE_CONTINUE;
  }
  static void finalize(GSource* source) { of(source)->core.~weak_ptr(); }
};

GSourceFuncs wake_source_funcs = {WakeSource::prepare,  WakeSource::check, WakeSource::dispatch,
                                  WakeSource::finalize, nullptr,           nullptr};

// The source, attached to the default context; it is destroyed when the
// returned wake (kept by the main queue) goes.
std::function<void()> attach_wake_source(AppCore& core) {
  GSource* source = g_source_new(&wake_source_funcs, sizeof(WakeSource));
  new (&WakeSource::of(source)->ready) std::atomic<bool>(false);
  new (&WakeSource::of(source)->core) std::weak_ptr<AppCore>(core.weak_from_this());
  new (&WakeSource::of(source)->due) std::optional<MainQueue::Clock::time_point>();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  // As an idle callback would: a loop run inside a task still drains.
  g_source_set_can_recurse(source, TRUE);
  g_source_attach(source, nullptr);
  const std::shared_ptr<GSource> owned(source, [](GSource* gone) {
    g_source_destroy(gone);
    g_source_unref(gone);
  });
  return [owned] {
    if (!WakeSource::of(owned.get())->ready.exchange(true)) g_main_context_wakeup(nullptr);
  };
}

bool started_for_webdriver() {
  // WebKitWebDriver starts the browser it drives with the address of its
  // inspector server in the environment.
  const char* server = std::getenv("WEBKIT_INSPECTOR_SERVER");
  return server != nullptr && server[0] != '\0';
}

// Makes `folder` the user's alone (its missing parents are made as usual): made 0700, or
// narrowed to it when found wider. WebKit's store (drafts, settings) and the
// application's data live in such folders; what WebKit writes there is then
// out of other users' reach whatever modes it gives its files.
void make_private_folder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder.parent_path(), error);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    logging::linef("Corvi: the folder {} cannot be made: {}", folder.string(), std::strerror(errno));
    return;
  }
  struct stat info {};
  if (::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && (info.st_mode & 077) != 0)
    ::chmod(folder.c_str(), info.st_mode & 0700);
}

}  // namespace

GtkBackend::GtkBackend(AppCore& core) : core_(core) {}

GtkBackend::~GtkBackend() {
  cancel_timers();
}

Status GtkBackend::start() {
  main_thread_ = std::this_thread::get_id();
  // Without a GPU the engine's default is to paint with Skia's GPU path on
  // Mesa's software GL, whose textures, glyph atlases and resource cache are
  // all the web process's own memory: over the first turns of a conversation
  // they held some 130 MiB more than painting on the CPU, which draws the same
  // page. What is left to software GL is compositing, which by default runs
  // on a thread per core; with two, a page taking a flood of answer pieces
  // answered twice as often and seldom over 100 ms (0.1 % of its answers
  // against 0.3-1 %). Set before the first web process starts (it takes the
  // environment then) and before GTK starts threads of its own; settings of
  // the user's own are left as they are.
  if (!has_gpu_render_node()) {
    ::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
    ::setenv("LP_NUM_THREADS", "2", 0);
  }
  const PackageInfo& package = core_.context().package;
  g_set_prgname(package.executable_name.c_str());
  g_set_application_name(package.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr))
    return fail("failed to open the display: set DISPLAY or WAYLAND_DISPLAY");

  core_.queue().set_wake(attach_wake_source(core_));

  // Before WebKit makes its folders: its data and cache folders (named after
  // the program) and the application's data folder are private.
  for (const char* base : {g_get_user_data_dir(), g_get_user_cache_dir()})
    make_private_folder(std::filesystem::path(base) / package.executable_name);
  if (auto data = core_.paths().app_data_dir()) make_private_folder(*data);
  web_context_ = webkit_web_context_get_default();
  // The pages' languages (navigator.languages) are the environment's by its
  // text: WebKit would take them from the C library's locale, which stays "C"
  // when the locale asked for is not installed on this system.
  const std::string language(interface_locale::tag(interface_locale::current()));
  const std::array<const gchar*, 2> languages = {language.c_str(), nullptr};
  webkit_web_context_set_preferred_languages(web_context_, languages.data());
  // Before the first web process starts: every page runs in the sandbox.
  webkit_web_context_set_sandbox_enabled(web_context_, TRUE);
  webkit_web_context_register_uri_scheme(web_context_, std::string(kAssetScheme).c_str(), on_asset_request,
                                         this, nullptr);
  webkit_web_context_register_uri_scheme(web_context_, std::string(kIpcScheme).c_str(), on_ipc_request, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  // A secure origin gets the page crypto.subtle and the clipboard API.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAssetScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAssetScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kIpcScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kIpcScheme).c_str());

  automation_ = kTestAutomation && started_for_webdriver();
  if (automation_) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  dialogs_ = make_dialogs(core_);
  shortcuts_ = make_shortcuts();
  opener_ = make_opener();
  return {};
}

bool GtkBackend::on_main_thread() const {
  return std::this_thread::get_id() == main_thread_;
}

void GtkBackend::run() {
  wait_guard::forbid_waiting_here("event-loop");
  gtk_main();
  wait_guard::allow_waiting_here();
  core_.finish_loop();
  cancel_timers();
}

namespace {

struct Timer {
  GtkBackend* backend;
  guint id = 0;
  std::function<void()> task;
};

}  // namespace

void GtkBackend::schedule(std::chrono::steady_clock::time_point due, std::function<void()> task) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
  auto* timer = new Timer{this, 0, std::move(task)};
  timer->id = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(std::max<std::int64_t>(0, left.count())),
      [](gpointer data) -> gboolean {
        auto* fired = static_cast<Timer*>(data);
        fired->backend->timers_.erase(fired->id);
        // The task may drop the last handle of the application: it leaves the
        // timer before it runs.
        std::function<void()> task = std::move(fired->task);
        task();
        return G_SOURCE_REMOVE;
      },
      timer, [](gpointer data) { delete static_cast<Timer*>(data); });
  timers_.insert(timer->id);
}

void GtkBackend::cancel_timers() {
  for (const guint id : std::exchange(timers_, {}))
    g_source_remove(id);
}

void GtkBackend::quit() {
  if (gtk_main_level() > 0) gtk_main_quit();
}

Result<std::shared_ptr<WindowBase>> GtkBackend::create_window(const WindowConfig& config) {
  auto window = std::make_shared<AppWindow>(*this, core_, config);
  if (Status opened = window->open(); !opened) return fail(std::move(opened.error()));
  if (menu_) window->attach_menu(*menu_);
  return std::shared_ptr<WindowBase>(std::move(window));
}

void GtkBackend::set_menu(const Menu& menu) {
  menu_ = menu;
  for (const std::string& label : core_.window_labels())
    if (auto window = std::dynamic_pointer_cast<AppWindow>(core_.window(label))) window->attach_menu(menu);
}

std::shared_ptr<AppWindow> GtkBackend::window_of(WebKitWebView* view) const {
  for (const std::string& label : core_.window_labels()) {
    auto window = std::dynamic_pointer_cast<AppWindow>(core_.window(label));
    if (window && window->view() == view) return window;
  }
  return nullptr;
}

void GtkBackend::on_asset_request(WebKitURISchemeRequest* request, gpointer self) {
  auto& backend = *static_cast<GtkBackend*>(self);
  const Context& context = backend.core_.context();
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = serve_asset(context.assets, context.security_policy, path ? path : "",
                            [](std::string_view line) { logging::line(line); });
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  Headers headers;
  if (served->content_security_policy)
    headers.emplace_back("Content-Security-Policy", *served->content_security_policy);
  respond(request, 200, served->mime_type, std::move(served->bytes), headers);
}

void GtkBackend::on_ipc_request(WebKitURISchemeRequest* request, gpointer self) {
  auto& backend = *static_cast<GtkBackend*>(self);
  const std::string origin(kAppOrigin);
  const Headers cors = {{"Access-Control-Allow-Origin", origin},
                        {"Access-Control-Allow-Methods", "POST"},
                        {"Access-Control-Allow-Headers", "Content-Type"}};
  const char* raw_method = webkit_uri_scheme_request_get_http_method(request);
  const std::string method = raw_method ? raw_method : "GET";
  if (method == "OPTIONS") return respond(request, 204, "text/plain", "", cors);

  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  std::string command = percent_decode(raw_path ? raw_path : "");
  if (command.starts_with('/')) command.erase(0, 1);
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const auto window = backend.window_of(view);
  // The call counts as the app's own only from an app page shown in one of
  // the app's windows, by its own page's request.
  const char* page = view ? webkit_web_view_get_uri(view) : nullptr;
  const bool own_origin = window && method == "POST" && request_header(request, "Origin") == origin && page &&
                          std::string_view(page).starts_with(origin + "/");
  const std::string label = window ? window->label() : std::string();

  AppCore& core = backend.core_;
  // Window, origin, method and permission are settled from the request line
  // and headers: a call refused here has none of its body read.
  if (auto grants = core.context().permissions.check(command, label, own_origin); !grants)
    return respond(request, 400, "text/plain; charset=utf-8", std::move(grants.error()), cors);
  const std::size_t limit = core.setup().ipc_body_limits.for_command(command);
  GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
  if (body == nullptr) return dispatch_call(core, request, std::move(command), label, own_origin, "", cors);
  // Built in place: the read owns its two references and is never copied.
  std::unique_ptr<BodyRead> read(new BodyRead{core.weak_from_this(),
                                              WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)),
                                              body,
                                              std::move(command),
                                              label,
                                              own_origin,
                                              limit,
                                              cors,
                                              {}});
  const std::string declared = request_header(request, "Content-Length");
  if (!declared.empty() && std::strtoull(declared.c_str(), nullptr, 10) > limit)
    return read->refuse(read->too_large());
  BodyRead::next(std::move(read));
}

void GtkBackend::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  auto& backend = *static_cast<GtkBackend*>(self);
  WebKitApplicationInfo* info = webkit_application_info_new();
  const PackageInfo& package = backend.core_.context().package;
  webkit_application_info_set_name(info, package.executable_name.c_str());
  webkit_application_info_set_version(info, static_cast<guint64>(package.semantic_version.major),
                                      static_cast<guint64>(package.semantic_version.minor),
                                      static_cast<guint64>(package.semantic_version.patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), self);
}

// A WebDriver session drives the window the application opened with.
WebKitWebView* GtkBackend::on_automation_create_view(WebKitAutomationSession*, gpointer self) {
  auto& backend = *static_cast<GtkBackend*>(self);
  for (const WindowConfig& config : backend.core_.context().windows)
    if (auto window = std::dynamic_pointer_cast<AppWindow>(backend.core_.window(config.label)))
      return window->view();
  return nullptr;
}

}  // namespace gtk

std::unique_ptr<Backend> make_gtk_backend(AppCore& core) {
  return std::make_unique<gtk::GtkBackend>(core);
}

}  // namespace framework
