#pragma once
// The main and quick windows, the two items the application adds to the
// menu, and the forwarding of "corvi:" links to the interface.

#include <chrono>
#include <string_view>
#include <vector>

#include "common/json_policy.h"
#include "common/result.h"
#include "common/web_url.h"
#include "framework/app.h"
#include "framework/interface_locale.h"

namespace windows {

inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kQuickCorviLabel = "quick-corvi";

// The window menu's own items.
inline constexpr interface_locale::Texts kQuickCorviItem = {"Quick Corvi", "快捷 Corvi"};
inline constexpr interface_locale::Texts kBackToCorviItem = {"Back to Corvi", "返回 Corvi"};

struct Config {
  // How long a deep link waits before it shows the quick window, so the
  // window the system raised for the link does not take the focus back.
  std::chrono::milliseconds quick_corvi_delay{650};
};

// The quick window as it is created.
framework::WindowConfig quick_corvi_window_config();

// Shows, restores and focuses the main window and hides the quick window,
// each when it exists, ignoring their failures. Always {"ok": true}.
Json show_main_window(const framework::AppHandle& app);

// Shows and focuses the quick window, creating it on first use; serialised so
// it is created at most once. Blocks: callers run it on the blocking pool.
Status show_quick_corvi_window(const framework::AppHandle& app);

// Shows the quick window after the configured delay (scheduled on the event
// loop, then run on the blocking pool); its outcome is dropped.
void schedule_show_quick_corvi_window(const framework::AppHandle& app, const Config& config = {});

// A "corvi:" link to the quick window: the host "quick-corvi", or another or
// no host and the path "quick-corvi" between any slashes.
bool is_quick_corvi_link(const web_url::Url& url);

// Schedules the quick window once when a link asks for it, then emits
// "corvi-deep-link" {"urls": [...]} with every URL's normalised text. An
// empty list emits nothing.
void emit_deep_link_urls(const framework::AppHandle& app, const std::vector<web_url::Url>& urls,
                         const Config& config = {});

// Appends a separator, "Quick Corvi" and "Back to Corvi" to the Window
// submenu, or the two items to the top level when there is none.
void add_window_items(framework::Menu& menu);

// The framework's standard menu with the two items added.
Result<framework::Menu> build_menu(const framework::AppHandle& app);

// "back_to_corvi" shows the main window; "quick_corvi" shows the quick window
// from the blocking pool. Other ids act by themselves.
void on_menu_event(const framework::AppHandle& app, std::string_view id);

}  // namespace windows
