#pragma once
// The interface's side of host requests: client tool answers, host control
// results, the Dock commit, the craft tools and the interface's core-tool
// requests.

#include "common/result.h"
#include "framework/app.h"
#include "framework/command_table.h"

namespace agent {

Status register_commands(CommandTable& table);

// Registers the agent's state with what host tools take from the media
// subsystem and the agent's media job steps.
Status start(const framework::AppHandle& app);

}  // namespace agent
