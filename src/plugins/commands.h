#pragma once
// The agent plugin commands.

#include "common/poisonable_mutex.h"
#include "common/result.h"
#include "framework/app.h"
#include "framework/command_table.h"

namespace plugins {

// What the plugins hold for the life of the application.
struct State {
  // Guards no data but orders every plugin operation, git work included.
  PoisonableMutex<> lock{"Plugin manager lock poisoned"};
};

Status register_commands(CommandTable& table);
// Registers the state.
Status start(const framework::AppHandle& app);

}  // namespace plugins
