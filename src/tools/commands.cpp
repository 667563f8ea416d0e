/*
 * Binds the host tools' command names to their handlers and turns the JSON arguments of the two
 * core tool commands into typed requests. register_commands lets client_tools and craft_tools add
 * their commands, then adds its own entries; the first failure ends the registration. Both
 * handlers here decode their argument first and answer a malformed one with an error naming the
 * command and the argument.
 */
#include "tools/commands.h"

#include "files/corvi_files.h"
#include "files/path_roots.h"
#include "framework/command.h"
#include "tools/client_tools.h"
#include "tools/core_tools.h"
#include "tools/craft_tools.h"
#include "tools/dock_commit.h"
#include "tools/host_bridge.h"

namespace tools {
namespace {

using framework::AppHandle;
using framework::CommandCall;

// ---- core tools

Result<Json> execute_corvi_core_tool(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(value, framework::arg<Json>(call, "request"));
  auto request = core_tools_request::read_request(value);
  if (!request) return fail(framework::argument_error(call.name, "request", request.error()));
  // A tool's own failure comes back inside this JSON, so the command itself fails only on a bad
  // argument.
  return core_tools::execute_corvi_core_tool(app, *request);
}

Result<Json> corvi_core_path_roots(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(value, framework::optional_arg<Json>(call, "context"));
  // An omitted context is read as null. Without a context the policy is built with no project
  // directory.
  auto context = core_tools_request::read_context(value.value_or(Json(nullptr)));
  if (!context) return fail(framework::argument_error(call.name, "context", context.error()));
  // Comes before the policy, so that no roots are answered after a failed refresh.
  CORVI_TRY_STATUS(corvi_files::refresh_corvi_files_project(app));
  auto policy =
      path_roots::build_path_policy(app, *context ? (*context)->ae_project_directory : std::nullopt);
  if (!policy) return fail(std::move(policy.error().message));
  return Json{{"readRoots", core_tools_policy::display_paths(policy->read_roots())},
              {"writeRoots", core_tools_policy::display_paths(policy->write_roots())}};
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
      {"corvi_core_path_roots", CommandMode::Blocking, corvi_core_path_roots},
  });
}

}  // namespace tools
