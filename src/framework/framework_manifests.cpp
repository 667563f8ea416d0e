// The manifests of the framework's own services. Each service has an "allow-"
// and a "deny-" permission per command and a default set; these are the same
// for every application built on the framework. Which of them an application
// grants is its own business (its capability).

#include <algorithm>

#include "framework/permission_set.h"

namespace framework {
namespace {

// One row of the table in build(), from which manifest_of makes a manifest. The views point at
// string literals, and manifest_of copies them into strings of its own.
struct Service {
  std::string_view key;
  std::vector<std::string_view> commands;
  std::vector<std::string_view> defaults;  // commands whose allow- permission is in the default set
  // Full permission names, added to the default set as written, without the "allow-" prefix or
  // dashes. Empty unless given, so a row can stop after its defaults.
  std::vector<std::string_view> extra_defaults = {};
};

// Permission names are written with dashes while commands keep their underscores:
// "get_all_windows" gives "get-all-windows".
std::string dashed(std::string_view command) {
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// Each command yields two permissions: "emit_to" gives "allow-emit-to", which lists it as allowed,
// and "deny-emit-to", which lists it as denied. Both keep the command's own spelling inside and
// carry no scope.
Manifest manifest_of(const Service& service) {
  Manifest manifest{std::string(service.key), {}, {}};
  for (std::string_view command : service.commands) {
    manifest.permissions.push_back({"allow-" + dashed(command), {std::string(command)}, {}, std::nullopt});
    manifest.permissions.push_back({"deny-" + dashed(command), {}, {std::string(command)}, std::nullopt});
  }
  // The default set holds names only. Nothing here checks that a default is also among the
  // service's commands, so a name present only in the defaults would refer to a permission that
  // was not made.
  for (std::string_view command : service.defaults)
    manifest.default_set.push_back("allow-" + dashed(command));
  for (std::string_view extra : service.extra_defaults)
    manifest.default_set.emplace_back(extra);
  return manifest;
}

// Used twice for the window service, as part of its commands and as its whole default set, so a
// name added here is also granted by default. That includes internal_toggle_maximize, which
// changes the window although the others ask about it or its surroundings.
const std::vector<std::string_view> kWindowQueries = {
    "get_all_windows",    "scale_factor",
    "inner_position",     "outer_position",
    "inner_size",         "outer_size",
    "is_fullscreen",      "is_minimized",
    "is_maximized",       "is_focused",
    "is_decorated",       "is_resizable",
    "is_maximizable",     "is_minimizable",
    "is_closable",        "is_visible",
    "is_enabled",         "title",
    "current_monitor",    "primary_monitor",
    "monitor_from_point", "available_monitors",
    "cursor_position",    "theme",
    "is_always_on_top",   "activity_name",
    "scene_identifier",   "internal_toggle_maximize",
};

// Commands that get their permissions but stay out of the default set: an application that wants
// "close" must grant "allow-close" itself.
const std::vector<std::string_view> kWindowChanges = {
    "create",
    "center",
    "close",
    "destroy",
    "hide",
    "show",
    "maximize",
    "unmaximize",
    "minimize",
    "unminimize",
    "toggle_maximize",
    "set_focus",
    "set_focusable",
    "start_dragging",
    "start_resize_dragging",
    "request_user_attention",
    "set_resizable",
    "set_maximizable",
    "set_minimizable",
    "set_closable",
    "set_title",
    "set_decorations",
    "set_shadow",
    "set_effects",
    "set_always_on_top",
    "set_always_on_bottom",
    "set_content_protected",
    "set_size",
    "set_min_size",
    "set_max_size",
    "set_size_constraints",
    "set_position",
    "set_fullscreen",
    "set_simple_fullscreen",
    "set_skip_taskbar",
    "set_cursor_grab",
    "set_cursor_visible",
    "set_cursor_icon",
    "set_cursor_position",
    "set_ignore_cursor_events",
    "set_progress_bar",
    "set_badge_count",
    "set_badge_label",
    "set_overlay_icon",
    "set_icon",
    "set_visible_on_all_workspaces",
    "set_title_bar_style",
    "set_theme",
    "set_background_color",
    "set_enabled",
};

// Takes the first list by value and appends to that copy, so kWindowQueries stays as it is and can
// serve as the defaults in the same row.
std::vector<std::string_view> joined(std::vector<std::string_view> a,
                                     const std::vector<std::string_view>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Works in three steps: a manifest for each row, then the URL permission for the opener, then the
// "core" set that refers to the other manifests by key.
std::vector<Manifest> build() {
  // Kept in a variable, like the four lists after it, because its row passes it as both commands
  // and defaults: every command of these services is in its default set.
  const std::vector<std::string_view> menu = {
      "append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu",
      "set_as_window_menu",
      "set_as_windows_menu",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text",
  };
  const std::vector<std::string_view> path = {"basename", "dirname",   "extname", "is_absolute",
                                              "join",     "normalize", "resolve", "resolve_directory"};
  const std::vector<std::string_view> tray = {"get_by_id",
                                              "new",
                                              "remove_by_id",
                                              "set_icon",
                                              "set_icon_as_template",
                                              "set_icon_with_as_template",
                                              "set_menu",
                                              "set_show_menu_on_left_click",
                                              "set_temp_dir_path",
                                              "set_title",
                                              "set_tooltip",
                                              "set_visible"};
  const std::vector<std::string_view> image = {"from_bytes", "from_path", "new", "rgba", "size"};
  const std::vector<std::string_view> event = {"emit", "emit_to", "listen", "unlisten"};

  // A row reads key, commands, defaults, extra defaults. Where the defaults are shorter, the
  // difference is what an application must grant by name: open_path of the opener, ask and confirm
  // of the dialogs, and every command of global_shortcut.
  const std::vector<Service> services = {
      {"app",
       {"version", "name", "framework_version", "identifier", "bundle_type", "app_show", "app_hide",
        "default_window_icon", "set_app_theme", "set_dock_visibility", "register_listener", "remove_listener",
        "supports_multiple_windows"},
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "framework_version", "version"}},
      {"event", event, event},
      {"image", image, image},
      {"menu", menu, menu},
      {"path", path, path},
      {"resources", {"close"}, {"close"}},
      {"tray", tray, tray},
      {"webview",
       {"create_webview", "create_webview_window", "get_all_webviews", "webview_position", "webview_size",
        "set_webview_size", "set_webview_position", "set_webview_focus", "set_webview_zoom",
        "set_webview_background_color", "webview_close", "webview_show", "webview_hide", "reparent",
        "clear_all_browsing_data", "print", "internal_toggle_devtools"},
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window", joined(kWindowQueries, kWindowChanges), kWindowQueries},
      {"deep_link", {"get_current", "register", "unregister", "is_registered"}, {"get_current"}},
      {"dialog", {"message", "ask", "confirm", "open", "save"}, {"message", "open", "save"}},
      {"global_shortcut", {"is_registered", "register", "register_all", "unregister", "unregister_all"}, {}},
      {"opener",
       {"open_url", "open_path", "reveal_item_in_dir"},
       {"open_url", "reveal_item_in_dir"},
       {"allow-default-urls"}},
      {"updater",
       {"check", "download", "install", "download_and_install"},
       {"check", "download", "install", "download_and_install"}},
  };

  std::vector<Manifest> out;
  for (const Service& service : services)
    out.push_back(manifest_of(service));

  // The opener's URL scope: only links that belong in a browser, a mail
  // program or a phone. Files and custom schemes are not opened from a page.
  for (Manifest& manifest : out) {
    if (manifest.key != "opener") continue;
    Scope urls;
    // Each pattern is stored under "url", the key that the opener's open_url command looks for in
    // a scope entry; under another key it would match nothing.
    for (const char* pattern : {"mailto:*", "tel:*", "http://*", "https://*"})
      urls.allow.push_back({{"url", pattern}});
    // This permission names no command and only brings the scope. Its name must stay equal to the
    // extra default in the opener's row, or the default set would point at a permission that does
    // not exist.
    manifest.permissions.push_back({"allow-default-urls", {}, {}, std::move(urls)});
  }

  // "core": one set holding the default sets of the nine core services.
  Manifest core{"core", {}, {}};
  // The entries have the form "event:default", so each key must be that of a row above. Dialogs,
  // shortcuts, the opener, deep links and the updater are left out, so granting "core" does not
  // include them.
  for (std::string_view key :
       {"app", "event", "image", "menu", "path", "resources", "tray", "webview", "window"})
    core.default_set.push_back(std::string(key) + ":default");
  out.push_back(std::move(core));
  return out;
}

}  // namespace

// Built at the first call and then shared, so the reference stays valid until the program ends.
// The first call must not come from another file's static initializer, because the two window
// lists above may not be filled by then.
const std::vector<Manifest>& framework_manifests() {
  static const std::vector<Manifest> manifests = build();
  return manifests;
}

}  // namespace framework
