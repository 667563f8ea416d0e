#include "shell/corvi_context.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "common/build_config.h"
#include "framework/embedded_assets.h"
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

}  // namespace

Result<PermissionSet> permission_set() {
  std::vector<Manifest> manifests = framework::framework_manifests();
  manifests.push_back(app_manifest());
  return PermissionSet::resolve(manifests, {app_capability()});
}

Result<Context> generate() {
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
  if (!settings::kUpdaterHost.empty())
    context.updater.endpoints.push_back(
        fmt::format("https://{}/api/app/releases/updater/{{{{target}}}}/{{{{arch}}}}/"
                    "{{{{current_version}}}}?channel=stable",
                    settings::kUpdaterHost));
  context.updater.pubkey = std::string(settings::kUpdaterPubkey);
  context.default_window_icon = framework::embedded::ui_window_icon();
  context.permissions = std::move(permissions);
  context.assets = framework::embedded::ui_assets();
  return context;
}

}  // namespace corvi_context
