#include "agent/commands.h"

#include "agent/client_tools.h"
#include "agent/craft_tools.h"
#include "agent/dock_commit.h"
#include "agent/host_bridge.h"
#include "agent/tool_registry.h"
#include "framework/command.h"

namespace agent {
namespace {

Result<Json> execute_corvi_core_tool(const framework::AppHandle& app, const framework::CommandCall& call) {
  CORVI_TRY(value, framework::arg<Json>(call, "request"));
  auto request = core_tools_request::read_request(value);
  if (!request) return fail(framework::argument_error(call.name, "request", request.error()));
  return tool_registry::execute_core_tool(app, *request);
}

}  // namespace

Status register_commands(CommandTable& table) {
  // Host requests: the interface's side of client tools, host controls and the Dock.
  CORVI_TRY_STATUS(client_tools::register_commands(table));
  // Craft advice and the craft-candidate queue.
  CORVI_TRY_STATUS(craft_tools::register_commands(table));
  return table.add({
      {"harness_control_result", CommandMode::Blocking, host_bridge::control_result},
      {"harness_commit_dock", CommandMode::Blocking, dock_commit::harness_commit_dock},
      // Core tools: file and image work, on the blocking pool.
      {"execute_corvi_core_tool", CommandMode::Blocking, execute_corvi_core_tool},
  });
}

}  // namespace agent
