#pragma once
// The application shell's own commands.

#include "common/poisonable_mutex.h"
#include "common/result.h"
#include "framework/app.h"
#include "framework/command_table.h"

namespace shell {

// What the shell holds for the life of the application.
struct State {
  // Held while the quick window is looked up, created, shown and focused, so
  // concurrent requests never create it twice. A request that fails by an
  // exception inside poisons it for good, as the window's state is then unknown.
  PoisonableMutex<> quick_corvi_window{
      "Quick Corvi window lock failed: poisoned lock: another task failed inside"};
};

// show_main_window, show_quick_corvi, get_app_status, set_ui_locale,
// open_external_url, and the updates' check_corvi_update,
// install_corvi_update and restart_corvi_after_update.
Status register_commands(CommandTable& table);
// Registers the state.
Status start(const framework::AppHandle& app);

}  // namespace shell
