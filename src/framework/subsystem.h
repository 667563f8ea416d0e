#pragma once
// The shape every subsystem of an application has: its commands, registered
// from one place; its state, kept in the application's registry with its
// locks inside; and its start and stop. The application holds the one list of
// its subsystems and loops over it to fill the command table, in set-up and
// at exit.

#include <functional>
#include <string_view>

#include "common/result.h"
#include "framework/app.h"
#include "framework/command_table.h"

namespace framework {

struct Subsystem {
  std::string_view name;
  Status (*register_commands)(CommandTable& table) = nullptr;
  // Registers the state and starts what runs in the background; in set-up,
  // on the event-loop thread, so it never waits. Empty: nothing to start.
  std::function<Status(const AppHandle& app)> start;
  // Stops it at application exit, on the event-loop thread; never fails and
  // leaves the state registered. Empty: nothing to stop.
  std::function<void(const AppHandle& app)> stop;
};

}  // namespace framework
