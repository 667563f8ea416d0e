#pragma once
// The core tools' path root command.

#include "common/result.h"
#include "framework/command_table.h"

namespace core_tools {

Status register_commands(CommandTable& table);

}  // namespace core_tools
