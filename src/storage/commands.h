#pragma once
// The conversation and workspace storage's commands.

#include "common/result.h"
#include "framework/app.h"
#include "framework/command_table.h"
#include "storage/store_lock.h"

namespace storage {

// What the storage holds for the life of the application: its locks.
struct State {
  store_lock::Locks locks;
};

// Registers the state.
Status start(const framework::AppHandle& app);
// The locks of the registered state (registered first when start has not run).
store_lock::Locks& locks(const framework::AppHandle& app);

// The conversation store, workspace files and interface log commands.
Status register_commands(CommandTable& table);

}  // namespace storage
