#include "tools/commands.h"

#include "tools/client_tools.h"
#include "tools/dock_commit.h"
#include "tools/host_bridge.h"

namespace tools {

Status register_commands(CommandTable& table) {
  // Host requests: the interface's side of client tools, host controls and the Dock.
  CORVI_TRY_STATUS(client_tools::register_commands(table));
  return table.add({
      {"harness_control_result", CommandMode::Blocking, host_bridge::control_result},
      {"harness_commit_dock", CommandMode::Blocking, dock_commit::harness_commit_dock},
  });
}

}  // namespace tools
