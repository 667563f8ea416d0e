#pragma once
// The host tools' commands.

#include "common/result.h"
#include "framework/command_table.h"

namespace tools {

Status register_commands(CommandTable& table);

}  // namespace tools
