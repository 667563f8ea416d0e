#include "shell/commands.h"

#include "common/blocking.h"
#include "shell/app_status.h"
#include "shell/external_url.h"
#include "shell/ui_locale.h"
#include "shell/windows.h"

namespace shell {
namespace {

using framework::AppHandle;
using framework::CommandCall;

Result<Json> show_main_window(const AppHandle& app, const CommandCall& /*call*/) {
  return windows::show_main_window(app);
}

Result<Json> show_quick_corvi(const AppHandle& app, const CommandCall& /*call*/) {
  const Status shown = run_blocking([app] { return windows::show_quick_corvi_window(app); }).get();
  if (!shown) return fail(shown.error());
  return Json{{"ok", true}};
}

Result<Json> get_app_status(const AppHandle& /*app*/, const CommandCall& /*call*/) {
  return app_status::get_app_status();
}

Result<Json> set_ui_locale(const AppHandle& /*app*/, const CommandCall& call) {
  auto locale = framework::arg<std::string>(call, "locale");
  if (!locale) return fail(std::move(locale.error()));
  const auto stored = ui_locale::set_ui_locale(*locale);
  return stored ? Json(*stored) : Json(nullptr);
}

Result<Json> open_external_url(const AppHandle& app, const CommandCall& call) {
  auto url = framework::arg<std::string>(call, "url");
  if (!url) return fail(std::move(url.error()));
  return external_url::open_external_url(app.opener(), *url);
}

}  // namespace

Status register_commands(CommandTable& table) {
  return table.add({
      {"show_main_window", CommandMode::Sync, show_main_window},
      {"show_quick_corvi", CommandMode::Async, show_quick_corvi},
      {"get_app_status", CommandMode::Async, get_app_status},
      {"set_ui_locale", CommandMode::Sync, set_ui_locale},
      {"open_external_url", CommandMode::Async, open_external_url},
  });
}

}  // namespace shell
