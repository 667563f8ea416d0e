#pragma once
// The pieces of the GTK backend: windows with their web views, the menu, and
// the native services. Everything here runs on the GTK main thread unless it
// says otherwise.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "framework/app_core.h"

namespace framework::gtk {

class GtkBackend;

// Whether this machine has a GPU that GL can draw with; without one, GL is
// Mesa's software renderer.
bool has_gpu_render_node();

// A toplevel window holding one web view that shows a page of the app.
class AppWindow : public WindowBase {
 public:
  AppWindow(GtkBackend& backend, AppCore& core, WindowConfig config);
  ~AppWindow() override;

  // Builds the widgets and loads the page.
  Status open();

  Status show() override;
  Status hide() override;
  Status close() override;
  Status destroy() override;
  Status minimize() override;
  Status unminimize() override;
  Status maximize() override;
  Status unmaximize() override;
  Status set_focus() override;
  Status start_dragging() override;
  Status toggle_maximize() override;
  Result<bool> is_visible() const override;
  Result<bool> is_minimized() const override;
  Result<bool> is_maximized() const override;
  Result<bool> is_focused() const override;
  Result<Size> inner_size() const override;
  void deliver(std::string_view event, const std::string& payload_json) override;

  WebKitWebView* view() const { return view_; }
  // Whether the page is composited now (always on a machine with a GPU).
  Result<bool> is_composited() const;
  GtkWindow* gtk_window() const { return GTK_WINDOW(window_); }
  // Builds this window's popup menu and accelerators from the model.
  void attach_menu(const Menu& menu);
  // Runs one of the standard menu's predefined items on this window.
  void run_predefined(std::string_view id);
  void show_about();
  // Moves the window wholly into its monitor's work area when it lies partly
  // outside (as a drag past the screen's edge leaves it); on every restore.
  void keep_in_work_area();

 private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static gboolean on_map(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer self);
  static gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer self);
  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean on_motion(GtkWidget*, GdkEventMotion* event, gpointer self);
  static gboolean on_scroll(GtkWidget*, GdkEventScroll* event, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer self);

  // The resize edge under a point of an undecorated resizable window.
  std::optional<GdkWindowEdge> edge_at(double x, double y) const;

  // Composites the page from now until neither the host's events nor the
  // user's input have come for a while; does nothing on a machine with a
  // GPU, where the page is always composited (see open()).
  void composite_for_a_while();
  void paint_on_cpu_once_still();

  GtkBackend& backend_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool paints_on_cpu_when_still_ = false;
  std::chrono::steady_clock::time_point last_event_;
  GtkWidget* menu_ = nullptr;
  GtkAccelGroup* accelerators_ = nullptr;
  GdkWindowState state_ = GdkWindowState(0);
  // The last primary-button press, for moving the window from the page.
  struct Press {
    int button = 0;
    double root_x = 0, root_y = 0;
    guint32 time = GDK_CURRENT_TIME;
  } press_;
};

// The native services of the GTK backend.
std::unique_ptr<Dialogs> make_dialogs(AppCore& core);
std::unique_ptr<GlobalShortcuts> make_shortcuts();
// Shortcuts through the desktop portal on `bus`; nothing when the bus has no
// portal offering them.
std::unique_ptr<GlobalShortcuts> make_portal_shortcuts(GDBusConnection* bus);
std::unique_ptr<Opener> make_opener();

// The GTK accelerator of an interface accelerator text, or nothing when it
// does not parse.
std::optional<std::pair<guint, GdkModifierType>> gtk_accelerator(std::string_view text);

class GtkBackend : public Backend {
 public:
  explicit GtkBackend(AppCore& core);
  ~GtkBackend() override;

  Status start() override;
  bool on_main_thread() const override;
  bool isolated() const override { return false; }
  void run() override;
  void quit() override;
  void schedule(std::chrono::steady_clock::time_point due, std::function<void()> task) override;
  Result<std::shared_ptr<WindowBase>> create_window(const WindowConfig& config) override;
  void set_menu(const Menu& menu) override;
  Dialogs& dialogs() override { return *dialogs_; }
  GlobalShortcuts& shortcuts() override { return *shortcuts_; }
  Opener& opener() override { return *opener_; }

  AppCore& core() { return core_; }
  WebKitWebContext* web_context() const { return web_context_; }
  bool automation() const { return automation_; }
  const std::optional<Menu>& menu() const { return menu_; }
  // The window showing `view`, or null.
  std::shared_ptr<AppWindow> window_of(WebKitWebView* view) const;

 private:
  static void on_asset_request(WebKitURISchemeRequest* request, gpointer self);
  static void on_ipc_request(WebKitURISchemeRequest* request, gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer self);
  // Removes the timers that have not fired; their tasks are destroyed unrun.
  void cancel_timers();

  AppCore& core_;
  std::thread::id main_thread_;
  WebKitWebContext* web_context_ = nullptr;
  bool automation_ = false;
  std::optional<Menu> menu_;
  std::unique_ptr<Dialogs> dialogs_;
  std::unique_ptr<GlobalShortcuts> shortcuts_;
  std::unique_ptr<Opener> opener_;
  std::set<guint> timers_;  // scheduled and not yet fired
};

}  // namespace framework::gtk
