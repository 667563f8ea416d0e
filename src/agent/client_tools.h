#pragma once
// The interface's commands over the requests a harness session hands to it:
// read, claim, begin, report progress, keep the approval card, settle and
// abandon client tools, questions and rasterisations.

#include "common/result.h"
#include "framework/command_table.h"

namespace client_tools {

Status register_commands(CommandTable& table);

}  // namespace client_tools
