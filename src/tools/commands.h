#pragma once
// The tools' commands.

#include "framework/command_table.h"

namespace tools_commands {

Status register_commands(CommandTable& table);

}  // namespace tools_commands
