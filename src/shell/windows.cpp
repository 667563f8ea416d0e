/*
 * Shows, creates and hides the main and quick windows, and leads deep links and menu choices to
 * those operations. A link that names the quick window shows it after a delay, a menu item without
 * one; both go through the blocking pool to show_quick_corvi_window, which reuses an open window
 * or creates it. Apart from that, each non-empty batch of links is sent to the interface as one
 * event.
 */
#include "shell/windows.h"

#include "common/poisonable_mutex.h"
#include "common/thread_pool.h"
#include "framework/app_state.h"
#include "shell/commands.h"

namespace windows {
namespace {

// Lookup and creation are separate steps, so calls must not overlap: two that both found no window
// would each try to create one. Call it through show_quick_corvi_window.
Status show_or_create_quick_corvi(const framework::AppHandle& app) {
  if (const auto window = app.get_window(kQuickCorviLabel)) {
    if (Status shown = window->show(); !shown)
      return failf("failed to show Quick Corvi window: {}", shown.error());
    if (Status focused = window->set_focus(); !focused)
      return failf("failed to focus Quick Corvi window: {}", focused.error());
    return {};
  }
  auto created = app.create_window(quick_corvi_window_config());
  if (!created) return failf("failed to create Quick Corvi window: {}", created.error());
  return {};
}

// The window operations wait for the event loop, so they run on the blocking
// pool; the outcome is dropped.
void show_quick_corvi_window_detached(const framework::AppHandle& app) {
  blocking_pool().post([app] { [[maybe_unused]] const Status shown = show_quick_corvi_window(app); });
}

framework::MenuItem item(std::string id, std::string text) {
  framework::MenuItem out;
  out.id = std::move(id);
  out.text = std::move(text);
  return out;
}

}  // namespace

framework::WindowConfig quick_corvi_window_config() {
  framework::WindowConfig config;
  config.label = kQuickCorviLabel;
  config.url = "index.html?mode=quick-corvi";
  config.title = "Quick Corvi";
  config.inner_size = {640, 360};
  config.min_inner_size = framework::Size{520, 320};
  // Like the main window, the interface draws its own frame and drag areas;
  // the quick window floats above After Effects, centred.
  config.decorations = false;
  config.transparent = true;
  config.always_on_top = true;
  config.center = true;
  return config;
}

// Does what it can: each window outcome is dropped, and the answer is ok even when neither window
// exists. Focus comes last, once the window has been shown and restored.
Json show_main_window(const framework::AppHandle& app) {
  if (const auto main = app.get_window(kMainLabel)) {
    [[maybe_unused]] const Status shown = main->show();
    [[maybe_unused]] const Status restored = main->unminimize();
    [[maybe_unused]] const Status focused = main->set_focus();
  }
  if (const auto quick = app.get_window(kQuickCorviLabel)) {
    [[maybe_unused]] const Status hidden = quick->hide();
  }
  return Json{{"ok", true}};
}

Status show_quick_corvi_window(const framework::AppHandle& app) {
  return framework::state_or_default<shell::State>(app)->quick_corvi_window.run(
      [&] { return show_or_create_quick_corvi(app); });
}

void schedule_show_quick_corvi_window(const framework::AppHandle& app, const Config& config) {
  // The timer fires on the event-loop thread, the very one the window operations wait for, so the
  // callback only posts a job to the pool.
  app.run_on_main_thread_after(config.quick_corvi_delay, [app] { show_quick_corvi_window_detached(app); });
}

bool is_quick_corvi_link(const web_url::Url& url) {
  if (url.scheme != "corvi") return false;
  if (url.host == kQuickCorviLabel) return true;
  const std::string pathname = url.pathname();
  std::string_view path = pathname;
  // Strips slashes at both ends only: "//x/" becomes "x" and can match, while "/a/x" becomes "a/x"
  // and cannot. A path of slashes alone ends up empty.
  while (path.starts_with('/'))
    path.remove_prefix(1);
  while (path.ends_with('/'))
    path.remove_suffix(1);
  return path == kQuickCorviLabel;
}

void emit_deep_link_urls(const framework::AppHandle& app, const std::vector<web_url::Url>& urls,
                         const Config& config) {
  for (const web_url::Url& url : urls) {
    if (is_quick_corvi_link(url)) {
      schedule_show_quick_corvi_window(app, config);
      // One showing is enough however many links ask for it; the loop below still passes on all
      // the links, this one included.
      break;
    }
  }
  if (urls.empty()) return;
  Json texts = Json::array();
  for (const web_url::Url& url : urls)
    texts.push_back(url.href());
  [[maybe_unused]] const Status emitted = app.emit("corvi-deep-link", Json{{"urls", std::move(texts)}});
}

void add_window_items(framework::Menu& menu) {
  framework::MenuItem* window = menu.find("window");
  // Only a submenu can take children. Without one under this id the two items go to the top level
  // of the menu, with no separator.
  if (window != nullptr && window->kind == framework::MenuItem::Kind::Submenu) {
    framework::MenuItem separator;
    separator.kind = framework::MenuItem::Kind::Separator;
    window->children.push_back(std::move(separator));
    window->children.push_back(item("quick_corvi", std::string(interface_locale::pick(kQuickCorviItem))));
    window->children.push_back(item("back_to_corvi", std::string(interface_locale::pick(kBackToCorviItem))));
    return;
  }
  menu.items.push_back(item("quick_corvi", std::string(interface_locale::pick(kQuickCorviItem))));
  menu.items.push_back(item("back_to_corvi", std::string(interface_locale::pick(kBackToCorviItem))));
}

Result<framework::Menu> build_menu(const framework::AppHandle& app) {
  auto menu = framework::Menu::standard(app);
  // A failed standard menu is returned as it is, before anything is added to it.
  if (!menu) return menu;
  add_window_items(*menu);
  return menu;
}

void on_menu_event(const framework::AppHandle& app, std::string_view id) {
  // These ids must stay equal to those set in add_window_items; any other id is ignored here.
  if (id == "back_to_corvi") {
    show_main_window(app);
  } else if (id == "quick_corvi") {
    show_quick_corvi_window_detached(app);
  }
}

}  // namespace windows
