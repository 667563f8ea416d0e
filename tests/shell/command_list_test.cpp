#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "shell/command_table.h"
#include "shell/commands.h"
#include "shell/corvi_desktop_lib.h"
#include "storage/commands.h"

namespace {

// The interface's whole command set: name, owning folder and mode. Each
// subsystem registers its own share as it is built.
struct Known {
  std::string_view name;
  std::string_view owner;
  CommandMode mode;
};
constexpr Known kAllCommands[] = {
    {"ae_reference_layers", "runtime", CommandMode::Async},
    {"ae_reference_resolve", "runtime", CommandMode::Async},
    {"ae_reference_snapshot", "runtime", CommandMode::Async},
    {"archive_conversation", "storage", CommandMode::Async},
    {"attachment_cache_stats", "storage", CommandMode::Async},
    {"attachment_local_copy_exists", "storage", CommandMode::Async},
    {"backend_auth_email_login", "backend", CommandMode::Async},
    {"backend_auth_email_register", "backend", CommandMode::Async},
    {"backend_auth_logout", "backend", CommandMode::Async},
    {"backend_auth_me", "backend", CommandMode::Async},
    {"backend_auth_session_refresh", "backend", CommandMode::Async},
    {"backend_create_3d_job", "media", CommandMode::Async},
    {"backend_create_billing_order", "backend", CommandMode::Async},
    {"backend_create_image_job", "media", CommandMode::Async},
    {"backend_delete_attachment", "backend", CommandMode::Async},
    {"backend_design_image_prompt", "media", CommandMode::Async},
    {"backend_desktop_olvane_exchange", "backend", CommandMode::Async},
    {"backend_desktop_olvane_session", "backend", CommandMode::Async},
    {"backend_desktop_olvane_start", "backend", CommandMode::Async},
    {"backend_download_3d_job_result", "media", CommandMode::Async},
    {"backend_download_image_job_result", "media", CommandMode::Async},
    {"backend_get_3d_job", "media", CommandMode::Async},
    {"backend_get_app_config", "backend", CommandMode::Async},
    {"backend_get_billing_order", "backend", CommandMode::Async},
    {"backend_get_billing_packages", "backend", CommandMode::Async},
    {"backend_get_credits", "backend", CommandMode::Async},
    {"backend_get_image_job", "media", CommandMode::Async},
    {"backend_get_latest_release", "backend", CommandMode::Async},
    {"backend_get_models", "backend", CommandMode::Async},
    {"backend_get_plugin_marketplace", "backend", CommandMode::Async},
    {"backend_get_profile", "backend", CommandMode::Async},
    {"backend_get_ready", "backend", CommandMode::Async},
    {"backend_get_response", "backend", CommandMode::Async},
    {"backend_get_vadudoze_catalog", "backend", CommandMode::Async},
    {"backend_get_vadudoze_manifest", "backend", CommandMode::Async},
    {"backend_get_vadudoze_skill", "backend", CommandMode::Async},
    {"backend_image_library_settings", "backend", CommandMode::Async},
    {"backend_install_vadudoze_skill", "media", CommandMode::Async},
    {"backend_list_billing_orders", "backend", CommandMode::Async},
    {"backend_list_conversation_responses", "backend", CommandMode::Async},
    {"backend_list_conversations", "backend", CommandMode::Async},
    {"backend_memory_request", "backend", CommandMode::Async},
    {"backend_patch_conversation", "backend", CommandMode::Async},
    {"backend_patch_profile", "backend", CommandMode::Async},
    {"backend_post_app_config_state", "backend", CommandMode::Async},
    {"backend_register_installation", "backend", CommandMode::Async},
    {"backend_register_session_turn", "backend", CommandMode::Async},
    {"backend_reject_image_reuse", "media", CommandMode::Async},
    {"backend_responses_smoke", "backend", CommandMode::Async},
    {"backend_submit_feedback", "backend", CommandMode::Async},
    {"backend_sync_vadudoze", "backend", CommandMode::Async},
    {"backend_upload_attachment", "backend", CommandMode::Async},
    {"backend_upload_attachment_direct", "media", CommandMode::Async},
    {"backend_upload_profile_avatar", "backend", CommandMode::Async},
    {"backend_vadudoze_versions", "backend", CommandMode::Async},
    {"backup_conversation_store", "storage", CommandMode::Async},
    {"cancel_agent_run", "runtime", CommandMode::Async},
    {"check_corvi_update", "shell", CommandMode::Async},
    {"clear_attachment_cache", "storage", CommandMode::Async},
    {"clear_corvi_session", "backend", CommandMode::Async},
    {"clipboard_files", "storage", CommandMode::Async},
    {"corvi_core_path_roots", "tools", CommandMode::Async},
    {"corvi_files_paths", "files", CommandMode::Async},
    {"craft_candidate_count", "tools", CommandMode::Async},
    {"delete_account_memory", "files", CommandMode::Async},
    {"delete_composer_attachment", "storage", CommandMode::Async},
    {"delete_local_skill", "skills", CommandMode::Async},
    {"describe_local_files", "skills", CommandMode::Async},
    {"dock_mirror_reconcile", "files", CommandMode::Async},
    {"empty_skill_trash", "skills", CommandMode::Async},
    {"ensure_project_dirs", "files", CommandMode::Async},
    {"ensure_system_dirs", "files", CommandMode::Async},
    {"execute_corvi_core_tool", "tools", CommandMode::Async},
    {"execute_craft_tool", "tools", CommandMode::Async},
    {"execute_mcp_agent_tool", "runtime", CommandMode::Async},
    {"export_conversation_session", "storage", CommandMode::Async},
    {"export_system_logs", "storage", CommandMode::Async},
    {"get_ae_cep_extension_status", "runtime", CommandMode::Async},
    {"get_app_status", "shell", CommandMode::Blocking},
    {"get_corvi_runtime_status", "runtime", CommandMode::Async},
    {"harness_abandon_client_tool", "harness", CommandMode::Async},
    {"harness_answer", "harness", CommandMode::Async},
    {"harness_approval_presentation", "harness", CommandMode::Sync},
    {"harness_begin_client_tool", "harness", CommandMode::Sync},
    {"harness_cancel", "harness", CommandMode::Async},
    {"harness_claim_client_tool", "harness", CommandMode::Sync},
    {"harness_client_tool_progress", "harness", CommandMode::Sync},
    {"harness_client_tool_result", "harness", CommandMode::Async},
    {"harness_close_session", "harness", CommandMode::Async},
    {"harness_commit_dock", "harness", CommandMode::Async},
    {"harness_control_result", "harness", CommandMode::Async},
    {"harness_inject", "harness", CommandMode::Async},
    {"harness_prepare_turn", "harness", CommandMode::Async},
    {"harness_select_session", "harness", CommandMode::Async},
    {"harness_send_turn", "harness", CommandMode::Async},
    {"harness_snapshot", "harness", CommandMode::Sync},
    {"harness_start_session", "harness", CommandMode::Async},
    {"harness_status", "harness", CommandMode::Sync},
    {"harness_tool_result", "harness", CommandMode::Async},
    {"harness_warmup", "harness", CommandMode::Async},
    {"import_composer_attachments", "storage", CommandMode::Async},
    {"import_local_workspace_snapshot", "storage", CommandMode::Async},
    {"initialize_conversation_store", "storage", CommandMode::Async},
    {"install_ae_cep_extension", "runtime", CommandMode::Async},
    {"install_corvi_update", "shell", CommandMode::Async},
    {"install_local_skill", "skills", CommandMode::Async},
    {"list_account_memory", "files", CommandMode::Async},
    {"list_archived_conversation_recoveries", "storage", CommandMode::Async},
    {"list_conversation_backups", "storage", CommandMode::Async},
    {"list_conversations", "storage", CommandMode::Async},
    {"list_local_skills", "skills", CommandMode::Async},
    {"list_mcp_agent_tools", "runtime", CommandMode::Async},
    {"list_trashed_skills", "skills", CommandMode::Async},
    {"load_conversation", "storage", CommandMode::Async},
    {"load_conversation_workspace_state", "storage", CommandMode::Async},
    {"load_corvi_session", "backend", CommandMode::Async},
    {"load_workspace_session", "storage", CommandMode::Async},
    {"load_workspace_snapshot", "storage", CommandMode::Async},
    {"memory_sync_commit", "files", CommandMode::Async},
    {"memory_sync_snapshot", "files", CommandMode::Async},
    {"migrate_project_cache", "files", CommandMode::Async},
    {"open_external_url", "shell", CommandMode::Blocking},
    {"open_local_delivery_file", "skills", CommandMode::Async},
    {"open_local_skill_folder", "skills", CommandMode::Async},
    {"open_storyboard", "media", CommandMode::Async},
    {"perf_log_turn", "storage", CommandMode::Async},
    {"permanently_delete_trashed_skill", "skills", CommandMode::Async},
    {"plugin_details", "skills", CommandMode::Async},
    {"plugin_env_set", "skills", CommandMode::Async},
    {"plugin_install", "skills", CommandMode::Async},
    {"plugin_list", "skills", CommandMode::Async},
    {"plugin_remove", "skills", CommandMode::Async},
    {"plugin_set_enabled", "skills", CommandMode::Async},
    {"plugin_trust_set", "skills", CommandMode::Async},
    {"plugin_update", "skills", CommandMode::Async},
    {"read_account_memory", "files", CommandMode::Async},
    {"read_clipboard_file", "storage", CommandMode::Async},
    {"read_local_delivery_expression", "skills", CommandMode::Async},
    {"read_local_image_reference", "media", CommandMode::Async},
    {"read_local_image_thumbnail", "media", CommandMode::Async},
    {"read_local_video_info", "media", CommandMode::Async},
    {"read_recent_references", "files", CommandMode::Async},
    {"read_settings_project_memory", "files", CommandMode::Async},
    {"read_storyboard", "media", CommandMode::Async},
    {"read_user_profile", "files", CommandMode::Async},
    {"remember_account_memory", "files", CommandMode::Async},
    {"remember_memory", "files", CommandMode::Async},
    {"renderer_log_error", "storage", CommandMode::Async},
    {"restart_corvi_after_update", "shell", CommandMode::Sync},
    {"restore_conversation_backup", "storage", CommandMode::Async},
    {"runtime_helper_probe", "runtime", CommandMode::Async},
    {"save_conversation", "storage", CommandMode::Async},
    {"save_conversation_workspace_state", "storage", CommandMode::Async},
    {"save_corvi_session", "backend", CommandMode::Async},
    {"save_workspace_snapshot", "storage", CommandMode::Async},
    {"set_local_skill_enabled", "skills", CommandMode::Async},
    {"set_project_files_enabled", "files", CommandMode::Async},
    {"set_ui_locale", "shell", CommandMode::Sync},
    {"show_main_window", "shell", CommandMode::Sync},
    {"show_quick_corvi", "shell", CommandMode::Blocking},
    {"sync_craft_candidates", "tools", CommandMode::Async},
    {"system_prompt_sources", "files", CommandMode::Async},
    {"uninstall_ae_cep_extension", "runtime", CommandMode::Async},
    {"write_account_memory", "files", CommandMode::Async},
    {"write_recent_references", "files", CommandMode::Async},
    {"write_settings_project_memory", "files", CommandMode::Async},
    {"write_user_profile", "files", CommandMode::Async},
};

const Known* known(std::string_view name) {
  for (const Known& command : kAllCommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

TEST(CommandList, HoldsTheWholeInterfaceOnceWithItsModes) {
  std::set<std::string_view> names;
  std::size_t sync = 0;
  for (const Known& command : kAllCommands) {
    EXPECT_TRUE(names.insert(command.name).second) << command.name;
    EXPECT_GE(command.name.size(), CommandTable::kMinNameBytes) << command.name;
    EXPECT_LE(command.name.size(), CommandTable::kMaxNameBytes) << command.name;
    sync += command.mode == CommandMode::Sync;
  }
  EXPECT_EQ(names.size(), 167u);
  EXPECT_EQ(sync, 9u);
}

TEST(CommandList, EachSubsystemRegistersOnlyItsOwnCommandsInTheirModes) {
  const struct {
    std::string_view owner;
    Status (*register_commands)(CommandTable&);
  } subsystems[] = {
      {"shell", shell::register_commands},
      {"storage", storage::register_commands},
  };
  std::size_t registered = 0;
  for (const auto& subsystem : subsystems) {
    SCOPED_TRACE(subsystem.owner);
    CommandTable table;
    ASSERT_TRUE(subsystem.register_commands(table));
    for (const CommandEntry& entry : table.entries()) {
      const Known* command = known(entry.name);
      ASSERT_NE(command, nullptr) << entry.name;
      EXPECT_EQ(command->owner, subsystem.owner) << entry.name;
      EXPECT_EQ(command->mode, entry.mode) << entry.name;
    }
    registered += table.entries().size();
  }

  // The application's table is exactly the subsystems' shares, each name
  // with a handler of its own.
  const auto all = corvi_desktop_lib::command_table();
  ASSERT_TRUE(all.has_value()) << all.error();
  EXPECT_EQ(all->entries().size(), registered);
  std::set<CommandHandler> handlers;
  for (const CommandEntry& entry : all->entries())
    EXPECT_TRUE(handlers.insert(entry.handler).second) << entry.name;
}

TEST(CommandList, TheShellAndStorageCommandsOfThisBuildAreAllThere) {
  const auto all = corvi_desktop_lib::command_table();
  ASSERT_TRUE(all.has_value()) << all.error();
  for (const char* name : {"show_main_window", "show_quick_corvi", "get_app_status", "set_ui_locale",
                           "open_external_url", "renderer_log_error", "perf_log_turn"}) {
    EXPECT_NE(all->find(name), nullptr) << name;
  }
}

}  // namespace
