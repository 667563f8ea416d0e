/*
 * Registers the command that tells a caller which folders the core tools may read and write. The
 * handler checks the optional context, refreshes the project, builds the path policy and returns
 * its roots in display form.
 */
#include "core_tools/commands.h"

#include "core_tools/core_tools_request.h"
#include "files/corvi_files.h"
#include "files/path_roots.h"
#include "framework/command.h"

namespace core_tools {
namespace {

using framework::AppHandle;
using framework::CommandCall;

Result<Json> corvi_core_path_roots(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(value, framework::optional_arg<Json>(call, "context"));
  auto context = core_tools_request::read_context(value.value_or(Json(nullptr)));
  if (!context) return fail(framework::argument_error(call.name, "context", context.error()));
  // Runs before the policy is built, and a failed refresh ends the command, so no roots are
  // reported after one.
  CORVI_TRY_STATUS(corvi_files::refresh_corvi_files_project(app));
  auto policy =
      path_roots::build_path_policy(app, *context ? (*context)->ae_project_directory : std::nullopt);
  if (!policy) return fail(std::move(policy.error().message));
  return Json{{"readRoots", core_tools_policy::display_paths(policy->read_roots())},
              {"writeRoots", core_tools_policy::display_paths(policy->write_roots())}};
}

}  // namespace

Status register_commands(CommandTable& table) {
  return table.add({
      {"corvi_core_path_roots", CommandMode::Blocking, corvi_core_path_roots},
  });
}

}  // namespace core_tools
