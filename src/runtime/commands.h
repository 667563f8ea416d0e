#pragma once
// The runtime's commands: agent tool execution, tool listing, status, run
// cancellation, the After Effects reference reads, the probe and the panel
// installer.

#include "framework/command_table.h"

namespace runtime_commands {

Status register_commands(CommandTable& table);

}  // namespace runtime_commands
