#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <tuple>

#include "common/log.h"
#include "framework/gtk/gtk_internal.h"
#include "framework/page_scripts.h"

namespace framework::gtk {

// A GPU that GL can draw with shows as a render node of the kernel's DRM; the
// first one is always number 128.
bool has_gpu_render_node() {
  std::error_code error;
  return std::filesystem::exists("/dev/dri/renderD128", error);
}

namespace {

// Width of the band along the edges of an undecorated window that resizes it.
constexpr double kResizeBand = 6;

bool is_app_page(std::string_view uri) {
  return uri.starts_with(kAppOrigin) && (uri.size() == kAppOrigin.size() || uri[kAppOrigin.size()] == '/');
}

std::string page_uri(const std::string& url) {
  if (is_app_page(url)) return url;
  return fmt::format("{}/{}", kAppOrigin, url.starts_with('/') ? url.substr(1) : url);
}

// Without a GPU, GL is Mesa's software renderer, and by default the engine
// then composites the whole window for every frame of a small motion: an idle
// window with a long thread open and its sidebar avatar moving took several
// cores. Compositing only what was damaged, with overflow boxes scrolled in
// their parent's layer instead of one of their own as tall as their content,
// brings that to a fraction of one. A machine with a GPU keeps the defaults.
void compose_for_software_gl(WebKitSettings* settings) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    const std::string_view id = webkit_feature_get_identifier(feature);
    if (id == "UseDamagingInformationForCompositing")
      webkit_settings_set_feature_enabled(settings, feature, TRUE);
    if (id == "AsyncOverflowScrolling") webkit_settings_set_feature_enabled(settings, feature, FALSE);
  }
  webkit_feature_list_unref(features);
}

WebKitUserContentManager* page_scripts(const std::string& label) {
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  const std::string pattern = fmt::format("{}/*", kAppOrigin);
  const char* only_app[] = {pattern.c_str(), nullptr};
  const std::string bridge = fmt::format("{}({});", page::kBridgeScript,
                                         Json(label).dump(-1, ' ', false, Json::error_handler_t::replace));
  for (const std::string& source : {bridge, std::string(page::kDragRegionsScript)}) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, only_app, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
  }
  return manager;
}

}  // namespace

AppWindow::AppWindow(GtkBackend& backend, AppCore& core, WindowConfig config)
    : WindowBase(core, std::move(config)), backend_(backend) {}

AppWindow::~AppWindow() {
  if (menu_) gtk_widget_destroy(menu_);
  if (accelerators_) g_object_unref(accelerators_);
}

Status AppWindow::open() {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, config_.title.c_str());
  gtk_window_set_default_size(window, config_.inner_size.width, config_.inner_size.height);
  if (config_.min_inner_size) {
    GdkGeometry hints{};
    hints.min_width = config_.min_inner_size->width;
    hints.min_height = config_.min_inner_size->height;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_decorated(window, config_.decorations);
  gtk_window_set_resizable(window, config_.resizable);
  gtk_window_set_keep_above(window, config_.always_on_top);
  gtk_window_set_focus_on_map(window, config_.focus);
  if (config_.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  if (const auto& icon = core_.context().default_window_icon) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon->width,
                                                 icon->height, icon->width * 4, nullptr, nullptr);
    gtk_window_set_icon(window, pixbuf);
    g_object_unref(pixbuf);
  }
  if (config_.transparent) {
    // Needs a compositing screen; elsewhere the page's own background shows.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_)))
      gtk_widget_set_visual(window_, visual);
    gtk_widget_set_app_paintable(window_, TRUE);
  }

  WebKitUserContentManager* scripts = page_scripts(config_.label);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", backend_.web_context(),
                                       "user-content-manager", scripts, "is-controlled-by-automation",
                                       backend_.automation(), nullptr));
  g_object_unref(scripts);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  const bool software_gl = !has_gpu_render_node();
  if (software_gl) {
    compose_for_software_gl(settings);
    // Composited on software GL, every frame of the sidebar avatar's idle
    // motion is copied whole to the display: an idle window with a thread
    // open took a core between its processes and the X server, and the web
    // process held 60-100 MiB more. Painted on the CPU, only the avatar's
    // pixels travel. But then the page's main thread paints everything: an
    // answer flooding in stalled it for seconds on two cores, and each key
    // took twice as long. So the page is composited while the host's events
    // or the user's keys, clicks and scrolls come (composite_for_a_while).
    paints_on_cpu_when_still_ = true;
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  // Compositing only what was damaged draws each frame over the last one, but
  // a view with a transparent background is cleared whole before every frame:
  // the window then showed nothing but the moving avatar (or the thread it
  // happened to redraw) on black. Without a GPU the view stays opaque, and a
  // transparent window's rounded corners show the view's background instead.
  if (config_.transparent && !software_gl) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(window_, "map-event", G_CALLBACK(on_map), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus), this);
  g_signal_connect(window_, "key-press-event", G_CALLBACK(on_key_press), this);
  gtk_widget_add_events(GTK_WIDGET(view_), GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button_press), this);
  g_signal_connect(view_, "motion-notify-event", G_CALLBACK(on_motion), this);
  g_signal_connect(view_, "scroll-event", G_CALLBACK(on_scroll), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);

  webkit_web_view_load_uri(view_, page_uri(config_.url).c_str());
  gtk_widget_show(GTK_WIDGET(view_));
  if (config_.visible) gtk_widget_show(window_);
  return {};
}

Status AppWindow::show() {
  return act([this] {
    gtk_widget_show(window_);
    keep_in_work_area();
  });
}
Status AppWindow::hide() {
  return act([this] { gtk_widget_hide(window_); });
}
Status AppWindow::close() {
  return destroy();
}
Status AppWindow::destroy() {
  return act([this] { gtk_widget_destroy(window_); });
}
Status AppWindow::minimize() {
  return act([this] { gtk_window_iconify(gtk_window()); });
}
Status AppWindow::unminimize() {
  return act([this] {
    gtk_window_deiconify(gtk_window());
    keep_in_work_area();
  });
}
Status AppWindow::maximize() {
  return act([this] { gtk_window_maximize(gtk_window()); });
}
Status AppWindow::unmaximize() {
  return act([this] { gtk_window_unmaximize(gtk_window()); });
}
Status AppWindow::toggle_maximize() {
  return act([this] {
    if (gtk_window_is_maximized(gtk_window()))
      gtk_window_unmaximize(gtk_window());
    else
      gtk_window_maximize(gtk_window());
  });
}
Status AppWindow::set_focus() {
  return act([this] { gtk_window_present_with_time(gtk_window(), GDK_CURRENT_TIME); });
}
Status AppWindow::start_dragging() {
  return act([this] {
    // Moves with the press the page reacted to; the window manager takes over.
    const int button = press_.button != 0 ? press_.button : 1;
    gtk_window_begin_move_drag(gtk_window(), button, static_cast<gint>(press_.root_x),
                               static_cast<gint>(press_.root_y), press_.time);
  });
}

Result<bool> AppWindow::is_visible() const {
  return query<bool>([this] { return gtk_widget_get_visible(window_) != FALSE; });
}
Result<bool> AppWindow::is_minimized() const {
  return query<bool>([this] { return (state_ & GDK_WINDOW_STATE_ICONIFIED) != 0; });
}
Result<bool> AppWindow::is_maximized() const {
  return query<bool>([this] { return gtk_window_is_maximized(GTK_WINDOW(window_)) != FALSE; });
}
Result<bool> AppWindow::is_focused() const {
  return query<bool>([this] { return gtk_window_is_active(GTK_WINDOW(window_)) != FALSE; });
}
Result<bool> AppWindow::is_composited() const {
  return query<bool>([this] {
    return webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(view_)) !=
           WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
  });
}
Result<Size> AppWindow::inner_size() const {
  return query<Size>([this] {
    const GtkAllocation allocation = [&] {
      GtkAllocation out{};
      gtk_widget_get_allocation(GTK_WIDGET(view_), &out);
      return out;
    }();
    if (allocation.width > 1) return Size{allocation.width, allocation.height};
    Size size;
    gtk_window_get_size(GTK_WINDOW(window_), &size.width, &size.height);
    return size;
  });
}

void AppWindow::deliver(std::string_view event, const std::string& payload_json) {
  if (closed_) return;
  composite_for_a_while();
  const std::string script =
      fmt::format("window.__CORVI_BRIDGE__ && window.__CORVI_BRIDGE__.__dispatch({}, {});",
                  Json(event).dump(-1, ' ', false, Json::error_handler_t::replace), payload_json);
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

// How long the page stays composited after the last event or input: a
// turn's events come closer together than this, apart from long tool calls.
constexpr auto kStillAfter = std::chrono::seconds(5);

void AppWindow::composite_for_a_while() {
  if (!paints_on_cpu_when_still_) return;
  last_event_ = std::chrono::steady_clock::now();
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  if (webkit_settings_get_hardware_acceleration_policy(settings) ==
      WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS)
    return;
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
  paint_on_cpu_once_still();
}

void AppWindow::paint_on_cpu_once_still() {
  const auto due = last_event_ + kStillAfter;
  if (std::chrono::steady_clock::now() < due) {
    backend_.schedule(due, [&core = core_, label = label()] {
      if (auto window = std::dynamic_pointer_cast<AppWindow>(core.window(label)))
        window->paint_on_cpu_once_still();
    });
    return;
  }
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view_),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

gboolean AppWindow::on_delete(GtkWidget*, GdkEvent*, gpointer) {
  return FALSE;  // the user's close destroys the window
}

void AppWindow::on_destroy(GtkWidget*, gpointer self) {
  auto& window = *static_cast<AppWindow*>(self);
  if (window.closed_) return;
  window.closed_ = true;
  window.menu_ = nullptr;  // an attached menu goes with its window
  // Keep the object alive until this handler is done with it.
  const auto keep = window.core_.window(window.label());
  window.core_.window_closed(window.label());
}

gboolean AppWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  auto& window = *static_cast<AppWindow*>(self);
  window.state_ = event->new_window_state;
  const bool restored = (event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) != 0 &&
                        (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) == 0;
  if (restored) window.keep_in_work_area();
  return FALSE;
}

gboolean AppWindow::on_map(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<AppWindow*>(self)->keep_in_work_area();
  return FALSE;
}

void AppWindow::keep_in_work_area() {
  GdkWindow* surface = gtk_widget_get_window(window_);
  if (surface == nullptr || (state_ & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) != 0)
    return;
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(surface), surface);
  if (monitor == nullptr) return;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  gtk_window_get_position(gtk_window(), &x, &y);
  gtk_window_get_size(gtk_window(), &width, &height);
  // A window larger than the area keeps its top-left corner, and so its title area, inside.
  const int inside_x = std::max(area.x, std::min(x, area.x + area.width - width));
  const int inside_y = std::max(area.y, std::min(y, area.y + area.height - height));
  if (inside_x != x || inside_y != y) gtk_window_move(gtk_window(), inside_x, inside_y);
}

gboolean AppWindow::on_focus(GtkWidget*, GdkEventFocus* event, gpointer self) {
  auto& window = *static_cast<AppWindow*>(self);
  std::ignore = window.emit("window:focus_changed", event->in != 0);
  return FALSE;
}

gboolean AppWindow::on_key_press(GtkWidget*, GdkEventKey* event, gpointer self) {
  auto& window = *static_cast<AppWindow*>(self);
  window.composite_for_a_while();
  // F10 opens the application menu, as it opens a menu bar elsewhere in GTK.
  if (event->keyval == GDK_KEY_F10 && (event->state & gtk_accelerator_get_default_mod_mask()) == 0 &&
      window.menu_) {
    gtk_menu_popup_at_widget(GTK_MENU(window.menu_), GTK_WIDGET(window.view_), GDK_GRAVITY_NORTH_WEST,
                             GDK_GRAVITY_NORTH_WEST, reinterpret_cast<GdkEvent*>(event));
    return TRUE;
  }
  return FALSE;
}

gboolean AppWindow::on_scroll(GtkWidget*, GdkEventScroll*, gpointer self) {
  static_cast<AppWindow*>(self)->composite_for_a_while();
  return FALSE;
}

std::optional<GdkWindowEdge> AppWindow::edge_at(double x, double y) const {
  if (config_.decorations || !config_.resizable ||
      (state_ & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)))
    return std::nullopt;
  const int width = gtk_widget_get_allocated_width(GTK_WIDGET(view_));
  const int height = gtk_widget_get_allocated_height(GTK_WIDGET(view_));
  const bool left = x<kResizeBand, right = x> width - kResizeBand;
  const bool top = y<kResizeBand, bottom = y> height - kResizeBand;
  if (top && left) return GDK_WINDOW_EDGE_NORTH_WEST;
  if (top && right) return GDK_WINDOW_EDGE_NORTH_EAST;
  if (bottom && left) return GDK_WINDOW_EDGE_SOUTH_WEST;
  if (bottom && right) return GDK_WINDOW_EDGE_SOUTH_EAST;
  if (top) return GDK_WINDOW_EDGE_NORTH;
  if (bottom) return GDK_WINDOW_EDGE_SOUTH;
  if (left) return GDK_WINDOW_EDGE_WEST;
  if (right) return GDK_WINDOW_EDGE_EAST;
  return std::nullopt;
}

gboolean AppWindow::on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto& window = *static_cast<AppWindow*>(self);
  window.composite_for_a_while();
  if (event->type != GDK_BUTTON_PRESS) return FALSE;
  window.press_ = {static_cast<int>(event->button), event->x_root, event->y_root, event->time};
  if (event->button == GDK_BUTTON_PRIMARY) {
    if (const auto edge = window.edge_at(event->x, event->y)) {
      gtk_window_begin_resize_drag(window.gtk_window(), *edge, static_cast<gint>(event->button),
                                   static_cast<gint>(event->x_root), static_cast<gint>(event->y_root),
                                   event->time);
      return TRUE;
    }
  }
  return FALSE;
}

gboolean AppWindow::on_motion(GtkWidget* widget, GdkEventMotion* event, gpointer self) {
  auto& window = *static_cast<AppWindow*>(self);
  if (window.config_.decorations || !window.config_.resizable) return FALSE;
  static constexpr std::pair<GdkWindowEdge, const char*> kCursors[] = {
      {GDK_WINDOW_EDGE_NORTH_WEST, "nw-resize"}, {GDK_WINDOW_EDGE_NORTH, "n-resize"},
      {GDK_WINDOW_EDGE_NORTH_EAST, "ne-resize"}, {GDK_WINDOW_EDGE_WEST, "w-resize"},
      {GDK_WINDOW_EDGE_EAST, "e-resize"},        {GDK_WINDOW_EDGE_SOUTH_WEST, "sw-resize"},
      {GDK_WINDOW_EDGE_SOUTH, "s-resize"},       {GDK_WINDOW_EDGE_SOUTH_EAST, "se-resize"},
  };
  const auto edge = window.edge_at(event->x, event->y);
  if (!edge) return FALSE;  // the page sets its own cursor
  for (const auto& [candidate, name] : kCursors) {
    if (candidate != *edge) continue;
    GdkCursor* cursor = gdk_cursor_new_from_name(gtk_widget_get_display(widget), name);
    gdk_window_set_cursor(event->window, cursor);
    if (cursor) g_object_unref(cursor);
  }
  return TRUE;
}

gboolean AppWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self) {
  auto& window = *static_cast<AppWindow*>(self);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const std::string uri = webkit_uri_request_get_uri(request);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      (is_app_page(uri) || uri == "about:blank" || uri == "about:srcdoc")) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Everything else stays out of the app's windows; a link the user followed
  // opens with the system's handler when the opener's scope admits it.
  webkit_policy_decision_ignore(decision);
  if (webkit_navigation_action_is_user_gesture(action) && window.core_.setup().opener) {
    window.core_.invoke(window.label(), "opener:open_url", Json{{"url", uri}}, true,
                        Responder("opener:open_url", [uri](Result<Json> opened) {
                          if (!opened) logging::linef("Not opening {}: {}", uri, opened.error());
                        }));
  }
  return TRUE;
}

GtkWidget* AppWindow::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;  // no window is opened by a page; decide-policy routed the link
}

void AppWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto& window = *static_cast<AppWindow*>(self);
  // A new document: the listeners of the old one are gone with it.
  if (event == WEBKIT_LOAD_COMMITTED) window.core_.forget_listeners(window.label());
}

void AppWindow::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                          gpointer self) {
  auto& window = *static_cast<AppWindow*>(self);
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory"
                                                                         : "ended by the program";
  logging::linef("The page of window `{}` stopped ({}); loading it again.", window.label(), why);
  webkit_web_view_reload(view);
}

}  // namespace framework::gtk
