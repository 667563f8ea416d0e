#include "framework/context.h"

#include <fmt/format.h>

#include <charconv>

#include "common/build_config.h"
#include "framework/context_settings.h"
#include "framework/embedded_assets.h"

namespace framework {

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  const auto invalid = [&](std::string_view cause) { return failf("invalid version `{}`: {}", text, cause); };
  SemanticVersion out;
  std::string_view rest = text;
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    out.build = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    if (out.build.empty()) return invalid("empty build metadata");
  }
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    out.pre_release = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
    if (out.pre_release.empty()) return invalid("empty pre-release");
  }
  std::uint64_t* parts[] = {&out.major, &out.minor, &out.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = i < 2 ? rest.find('.') : rest.size();
    if (dot == std::string_view::npos) return invalid("expected three numbers separated by dots");
    const std::string_view number = rest.substr(0, dot);
    if (number.empty()) return invalid("empty version number");
    if (number.size() > 1 && number.front() == '0') return invalid("version number with a leading zero");
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), *parts[i]);
    if (error != std::errc() || end != number.data() + number.size())
      return invalid("version number is not a number");
    rest = dot < rest.size() ? rest.substr(dot + 1) : std::string_view();
  }
  return out;
}

std::string SecurityPolicy::header(std::span<const std::string_view> extra_script_sources) const {
  std::string out;
  for (const auto& [directive, sources] : directives) {
    if (!out.empty()) out += "; ";
    out += directive;
    for (const std::string& source : sources)
      out += " " + source;
    if (directive == "script-src")
      for (std::string_view source : extra_script_sources)
        out += fmt::format(" {}", source);
  }
  return out;
}

namespace {

// Every command the interface may call, in the order the manifest lists them.
const std::vector<std::string> kExistingAppCommands = {
    "clipboard_files",
    "read_clipboard_file",
    "backend_memory_request",
    "memory_sync_snapshot",
    "memory_sync_commit",
    "dock_mirror_reconcile",
    "system_prompt_sources",
    "corvi_files_paths",
    "plugin_install",
    "plugin_update",
    "plugin_remove",
    "plugin_set_enabled",
    "plugin_list",
    "plugin_details",
    "plugin_trust_set",
    "plugin_env_set",
    "ensure_system_dirs",
    "read_recent_references",
    "write_recent_references",
    "read_user_profile",
    "list_account_memory",
    "read_account_memory",
    "write_account_memory",
    "remember_account_memory",
    "remember_memory",
    "read_settings_project_memory",
    "write_settings_project_memory",
    "delete_account_memory",
    "write_user_profile",
    "ensure_project_dirs",
    "migrate_project_cache",
    "set_project_files_enabled",
    "get_app_status",
    "perf_log_turn",
    "renderer_log_error",
    "load_corvi_session",
    "save_corvi_session",
    "initialize_conversation_store",
    "backup_conversation_store",
    "list_conversation_backups",
    "restore_conversation_backup",
    "import_local_workspace_snapshot",
    "save_conversation",
    "archive_conversation",
    "list_conversations",
    "load_conversation",
    "list_archived_conversation_recoveries",
    "load_conversation_workspace_state",
    "save_conversation_workspace_state",
    "clear_corvi_session",
    "load_workspace_snapshot",
    "load_workspace_session",
    "save_workspace_snapshot",
    "export_conversation_session",
    "open_external_url",
    "list_mcp_agent_tools",
    "backend_get_billing_packages",
    "backend_create_billing_order",
    "backend_get_billing_order",
    "backend_list_billing_orders",
    "set_ui_locale",
    "get_ae_cep_extension_status",
    "install_ae_cep_extension",
    "uninstall_ae_cep_extension",
    "execute_mcp_agent_tool",
    "execute_corvi_core_tool",
    "corvi_core_path_roots",
    "list_local_skills",
    "install_local_skill",
    "open_local_skill_folder",
    "delete_local_skill",
    "list_trashed_skills",
    "permanently_delete_trashed_skill",
    "empty_skill_trash",
    "export_system_logs",
    "backend_get_response",
    "backend_list_conversation_responses",
    "backend_list_conversations",
    "backend_patch_conversation",
    "backend_get_ready",
    "backend_auth_email_login",
    "backend_auth_email_register",
    "backend_auth_session_refresh",
    "backend_auth_logout",
    "backend_auth_me",
    "backend_desktop_olvane_start",
    "backend_desktop_olvane_session",
    "backend_desktop_olvane_exchange",
    "backend_get_models",
    "backend_get_app_config",
    "backend_post_app_config_state",
    "backend_register_installation",
    "backend_get_profile",
    "backend_submit_feedback",
    "backend_get_credits",
    "backend_register_session_turn",
    "backend_patch_profile",
    "backend_upload_profile_avatar",
    "backend_get_vadudoze_catalog",
    "backend_get_plugin_marketplace",
    "backend_get_vadudoze_skill",
    "backend_vadudoze_versions",
    "backend_get_vadudoze_manifest",
    "backend_install_vadudoze_skill",
    "backend_sync_vadudoze",
    "set_local_skill_enabled",
    "backend_get_latest_release",
    "check_corvi_update",
    "install_corvi_update",
    "restart_corvi_after_update",
    "backend_responses_smoke",
    "show_quick_corvi",
    "show_main_window",
    "cancel_agent_run",
    "harness_start_session",
    "harness_warmup",
    "harness_status",
    "harness_prepare_turn",
    "harness_select_session",
    "harness_send_turn",
    "harness_inject",
    "harness_snapshot",
    "harness_claim_client_tool",
    "harness_client_tool_result",
    "harness_control_result",
    "harness_client_tool_progress",
    "harness_approval_presentation",
    "harness_begin_client_tool",
    "harness_abandon_client_tool",
    "harness_commit_dock",
    "harness_cancel",
    "harness_answer",
    "harness_tool_result",
    "harness_close_session",
    "runtime_helper_probe",
    "get_corvi_runtime_status",
    "ae_reference_snapshot",
    "ae_reference_layers",
    "ae_reference_resolve",
    "import_composer_attachments",
    "read_local_video_info",
    "backend_upload_attachment",
    "backend_upload_attachment_direct",
    "backend_create_3d_job",
    "backend_get_3d_job",
    "backend_download_3d_job_result",
    "backend_create_image_job",
    "backend_image_library_settings",
    "backend_reject_image_reuse",
    "backend_get_image_job",
    "backend_download_image_job_result",
    "backend_design_image_prompt",
    "sync_craft_candidates",
    "craft_candidate_count",
    "execute_craft_tool",
    "read_storyboard",
    "open_storyboard",
    "read_local_image_thumbnail",
    "read_local_image_reference",
    "backend_delete_attachment",
    "delete_composer_attachment",
    "attachment_cache_stats",
    "clear_attachment_cache",
    "attachment_local_copy_exists",
};

Manifest app_manifest() {
  return Manifest{
      std::string(kAppManifestKey),
      {},
      {
          {"allow-delivery-file-actions",
           {"open_local_delivery_file", "read_local_delivery_expression"},
           {},
           {}},
          {"allow-describe-local-files", {"describe_local_files"}, {}, {}},
          {"allow-existing-app-commands", kExistingAppCommands, {}, {}},
      },
  };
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
  window.shadow = true;
  window.resizable = true;
  window.visible = true;
  window.focus = true;
  window.center = false;
  window.drag_drop = true;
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

Result<PermissionSet> app_permission_set() {
  std::vector<Manifest> manifests = framework_manifests();
  manifests.push_back(app_manifest());
  return PermissionSet::resolve(manifests, {app_capability()});
}

Result<Context> generate_context() {
  auto version = parse_semantic_version(build_config::kVersion);
  if (!version) return fail(std::move(version.error()));
  auto permissions = app_permission_set();
  if (!permissions) return fail(std::move(permissions.error()));

  Context context;
  context.package = PackageInfo{
      std::string(build_config::kProductName),
      std::string(build_config::kVersion),
      std::move(*version),
      std::string(build_config::kBundleIdentifier),
      "Corvi",
      "Corvi",
      "Corvi After Effects Agent desktop shell",
      "corvi-desktop",
  };
  context.build = BuildConfig{
      "../dist", "http://127.0.0.1:1420", {"icons/icon.icns", "icons/icon.ico", "icons/icon.png"}};
  context.windows = {main_window()};
  context.security_policy = security_policy();
  context.deep_link.schemes = {"corvi"};
  if (!settings::kUpdaterHost.empty())
    context.updater.endpoints.push_back(
        fmt::format("https://{}/api/app/releases/updater/{{{{target}}}}/{{{{arch}}}}/"
                    "{{{{current_version}}}}?channel=stable",
                    settings::kUpdaterHost));
  context.updater.pubkey = std::string(settings::kUpdaterPubkey);
  context.default_window_icon = embedded::ui_window_icon();
  context.permissions = std::move(*permissions);
  context.assets = embedded::ui_assets();
  return context;
}

}  // namespace framework
