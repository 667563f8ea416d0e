#pragma once
// The conversation and workspace storage's commands.

#include "common/result.h"
#include "framework/command_table.h"

namespace storage {

// renderer_log_error and perf_log_turn.
Status register_commands(CommandTable& table);

}  // namespace storage
