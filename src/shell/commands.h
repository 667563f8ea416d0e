#pragma once
// The application shell's own commands.

#include "common/result.h"
#include "framework/command_table.h"

namespace shell {

// show_main_window, show_quick_corvi, get_app_status, set_ui_locale,
// open_external_url, and the updates' check_corvi_update,
// install_corvi_update and restart_corvi_after_update.
Status register_commands(CommandTable& table);

}  // namespace shell
