#pragma once
// The application shell's own commands.

#include "common/result.h"
#include "framework/command_table.h"

namespace shell {

// show_main_window, show_quick_corvi, get_app_status, set_ui_locale and
// open_external_url.
Status register_commands(CommandTable& table);

}  // namespace shell
