#pragma once
// The agent plugin commands.

#include "common/result.h"
#include "framework/command_table.h"

namespace plugins {

Status register_commands(CommandTable& table);

}  // namespace plugins
