/*
 * Assembles the application's context in memory from build constants, embedded assets and the
 * tables below. generate() first parses the version and resolves the permissions, the two steps
 * that can fail, and only then fills in the context. The permissions come from the framework's
 * manifests plus one made from the application's command list, granted through a single
 * capability. The updater gets its built-in settings first, and test builds may then replace them.
 */
#include "shell/corvi_context.h"

#include <fmt/format.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/build_config.h"
#include "framework/embedded_assets.h"
#include "framework/test_automation.h"
#include "shell/app_commands.h"
#include "shell/context_settings.h"

namespace corvi_context {
namespace {

using framework::Capability;
using framework::Context;
using framework::Manifest;
using framework::PackageInfo;
using framework::Permission;
using framework::PermissionSet;
using framework::SecurityPolicy;
using framework::Size;
using framework::WindowConfig;

// The application's own manifest, one permission per entry of the command list.
Manifest app_manifest() {
  // Built from kPermissions, so a command added to a permission there is covered here without a
  // change. Renaming a permission there also means changing the capability below, which refers to
  // it by name.
  Manifest manifest{std::string(framework::kAppManifestKey), {}, {}};
  for (const app_commands::Permission& permission : app_commands::kPermissions)
    manifest.permissions.push_back(
        Permission{std::string(permission.name),
                   std::vector<std::string>(permission.commands.begin(), permission.commands.end()),
                   {},
                   {}});
  return manifest;
}

// The one capability: the application's own pages in its two windows.
Capability app_capability() {
  // Entries with a prefix such as "window:" name framework permissions; the last three have none
  // and name the application's own. "quick-corvi" is listed although the context declares only the
  // main window, because that window is created on request.
  return Capability{
      "default",
      {"main", "quick-corvi"},
      {},
      {
          "core:default",
          "event:default",
          "event:allow-listen",
          "event:allow-unlisten",
          "window:allow-is-maximized",
          "window:allow-close",
          "window:allow-destroy",
          "window:allow-hide",
          "window:allow-maximize",
          "window:allow-minimize",
          "window:allow-set-focus",
          "window:allow-show",
          "window:allow-start-dragging",
          "window:allow-unmaximize",
          "dialog:default",
          "global_shortcut:allow-is-registered",
          "global_shortcut:allow-register",
          "global_shortcut:allow-unregister",
          "opener:default",
          "allow-delivery-file-actions",
          "allow-describe-local-files",
          "allow-existing-app-commands",
      },
  };
}

// The label has to stay "main", the name the capability grants its permissions to. The window has
// no system frame, so moving, minimizing, maximizing and closing it is left to the page, which is
// why the capability allows those calls. It opens at 1280 by 860 and cannot shrink below 980 by
// 680.
WindowConfig main_window() {
  WindowConfig window;
  window.label = "main";
  window.url = "index.html";
  window.title = "Corvi";
  window.inner_size = {1280, 860};
  window.min_inner_size = Size{980, 680};
  window.decorations = false;
  window.transparent = true;
  window.resizable = true;
  window.visible = true;
  window.focus = true;
  window.center = false;
  return window;
}

// default-src covers only the fetch directives that are not listed, so connect-src limits page
// requests to the IPC addresses. base-uri has no such fallback and must be given itself. Scripts
// may come only from the application's own files and not inline, while inline styles are allowed;
// images may also come from any https address.
SecurityPolicy security_policy() {
  return SecurityPolicy{{
      {"base-uri", {"'self'"}},
      {"connect-src", {"ipc:", "http://ipc.localhost"}},
      {"default-src", {"'self'", "customprotocol:", "asset:"}},
      {"font-src", {"'self'", "data:"}},
      {"img-src", {"'self'", "asset:", "http://asset.localhost", "blob:", "data:", "https:"}},
      {"object-src", {"'none'"}},
      {"script-src", {"'self'"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
  }};
}

// Builds made for tests take the release service's address and public key
// from CORVI_TEST_UPDATER_ENDPOINT and CORVI_TEST_UPDATER_PUBKEY when set, so
// a whole check, download and install can be tried against a local release
// service; a shipped build keeps the ones it was built with.
void use_test_release_service(framework::UpdaterConfig& updater) {
  // In other builds the function ends here, so the variables have no effect. In test builds an
  // empty variable counts as unset, and each of the two can be replaced without the other.
  if constexpr (!framework::kTestAutomation) return;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read once while the context is made, before any thread
  if (const char* endpoint = std::getenv("CORVI_TEST_UPDATER_ENDPOINT");
      endpoint != nullptr && *endpoint != 0)
    updater.endpoints = {endpoint};
  // NOLINTNEXTLINE(concurrency-mt-unsafe): as above
  if (const char* key = std::getenv("CORVI_TEST_UPDATER_PUBKEY"); key != nullptr && *key != 0)
    updater.pubkey = key;
}

}  // namespace

Result<PermissionSet> permission_set() {
  std::vector<Manifest> manifests = framework::framework_manifests();
  manifests.push_back(app_manifest());
  // generate() takes its permissions from this same function, so a caller that asks for the set
  // alone sees what the application runs with.
  return PermissionSet::resolve(manifests, {app_capability()});
}

Result<Context> generate() {
  // The package holds the version twice, as text and in parsed form; text that does not parse ends
  // the call before a context is made.
  CORVI_TRY(version, framework::parse_semantic_version(build_config::kVersion));
  CORVI_TRY(permissions, permission_set());

  Context context;
  context.package = PackageInfo{
      std::string(build_config::kProductName),
      std::string(build_config::kVersion),
      std::move(version),
      std::string(build_config::kBundleIdentifier),
      "Corvi After Effects Agent desktop shell",
      "corvi-desktop",
  };
  context.windows = {main_window()};
  context.security_policy = security_policy();
  context.deep_link.schemes = {"corvi"};
  // Without a host no endpoint is added. fmt halves doubled braces, so `{{{{arch}}}}` comes out as
  // `{{arch}}`, a placeholder still to be filled in by the updater; only the single `{}` is
  // replaced here, by the host.
  if (!settings::kUpdaterHost.empty())
    context.updater.endpoints.push_back(
        fmt::format("https://{}/api/app/releases/updater/{{{{target}}}}/{{{{arch}}}}/"
                    "{{{{current_version}}}}?channel=stable",
                    settings::kUpdaterHost));
  context.updater.pubkey = std::string(settings::kUpdaterPubkey);
  // Has to follow the built-in settings, as it overwrites them: a test endpoint replaces the whole
  // list instead of joining it.
  use_test_release_service(context.updater);
  context.default_window_icon = framework::embedded::ui_window_icon();
  context.permissions = std::move(permissions);
  context.assets = framework::embedded::ui_assets();
  return context;
}

}  // namespace corvi_context
