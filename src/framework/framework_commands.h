#pragma once
// The framework's own commands ("window:close", "event:listen",
// "dialog:open", "global_shortcut:register", "opener:open_url", ...); the
// full list with argument keys is in page/bridge.js.

#include "framework/command.h"

namespace framework {

class AppCore;

// Runs `call` when it names one of the framework's commands (of a service the
// application registered) and answers it; false for any other name. On the
// event-loop thread, after the permission check.
bool run_framework_command(AppCore& core, CommandCall& call);

}  // namespace framework
