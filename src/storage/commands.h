#pragma once
// The conversation and workspace storage's commands.

#include "common/result.h"
#include "framework/command_table.h"

namespace storage {

// The conversation store, workspace files and interface log commands.
Status register_commands(CommandTable& table);

}  // namespace storage
