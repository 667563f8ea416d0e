/*
 * Adapts the shell's functions to the one signature that command handlers share: each takes the
 * application and the call, reads its arguments if it has some, and passes the work on.
 * register_commands puts the handlers into the table with the mode each runs in. start gives the
 * application the shared State, which has to be there before a command uses it.
 */
#include "shell/commands.h"

#include "framework/interface_locale.h"

#include "shell/app_status.h"
#include "shell/external_url.h"
#include "shell/ui_locale.h"
#include "shell/updater_commands.h"
#include "shell/windows.h"

namespace shell {
namespace {

using framework::AppHandle;
using framework::CommandCall;

Result<Json> show_main_window(const AppHandle& app, const CommandCall& /*call*/) {
  return windows::show_main_window(app);
}

Result<Json> show_quick_corvi(const AppHandle& app, const CommandCall& /*call*/) {
  // A failure leaves here as the command's error, so {"ok": true} is answered only once the window
  // call succeeded.
  CORVI_TRY_STATUS(windows::show_quick_corvi_window(app));
  return Json{{"ok", true}};
}

Result<Json> get_app_status(const AppHandle& /*app*/, const CommandCall& /*call*/) {
  return app_status::get_app_status();
}

// The interface names its language: the Node.js children, the native texts
// and the menu follow it.
Result<Json> set_ui_locale(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(locale, framework::arg<std::string>(call, "locale"));
  // An empty result means that no language was stored; the command then answers null and leaves
  // the native texts and the menu alone.
  const auto stored = ui_locale::set_ui_locale(locale);
  if (!stored) return Json(nullptr);
  // Only the exact text "zh-CN" selects Chinese; every other stored value gives English.
  const auto language =
      *stored == "zh-CN" ? interface_locale::Language::Chinese : interface_locale::Language::English;
  // The menu is rebuilt only on a real change, and after the language is set, so that its texts
  // come out in the new one.
  if (language != interface_locale::current()) {
    interface_locale::set(language);
    app.rebuild_menu();
  }
  return Json(*stored);
}

Result<Json> open_external_url(const AppHandle& app, const CommandCall& call) {
  // A call without a usable "url" ends here with an error, before the opener is involved.
  CORVI_TRY(url, framework::arg<std::string>(call, "url"));
  return external_url::open_external_url(app.opener(), url);
}

Result<Json> check_corvi_update(const AppHandle& app, const CommandCall& /*call*/) {
  return updater_commands::check_corvi_update(app);
}

Result<Json> install_corvi_update(const AppHandle& app, const CommandCall& /*call*/) {
  return updater_commands::install_corvi_update(app);
}

Result<Json> restart_corvi_after_update(const AppHandle& app, const CommandCall& /*call*/) {
  CORVI_TRY_STATUS(updater_commands::restart_corvi_after_update(app));
  return Json(nullptr);
}

}  // namespace

Status register_commands(CommandTable& table) {
  // get_app_status is Blocking because it waits for a process lookup and an OS read. The names
  // must pass the table's check of 11 to 37 bytes; these run from 13 (set_ui_locale) to 26
  // (restart_corvi_after_update). The first refused entry ends the registration with its error.
  return table.add({
      {"show_main_window", CommandMode::Sync, show_main_window},
      {"show_quick_corvi", CommandMode::Blocking, show_quick_corvi},
      {"get_app_status", CommandMode::Blocking, get_app_status},
      {"set_ui_locale", CommandMode::Sync, set_ui_locale},
      {"open_external_url", CommandMode::Blocking, open_external_url},
      {"check_corvi_update", CommandMode::Async, check_corvi_update},
      {"install_corvi_update", CommandMode::Async, install_corvi_update},
      {"restart_corvi_after_update", CommandMode::Sync, restart_corvi_after_update},
  });
}

Status start(const framework::AppHandle& app) {
  app.manage(std::make_shared<State>());
  return {};
}

}  // namespace shell
