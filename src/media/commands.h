#pragma once
// The media subsystem's commands.

#include "common/result.h"
#include "framework/command_table.h"

namespace media {

Status register_commands(CommandTable& table);

}  // namespace media
