/*
 * Adapts four core tools to one signature and runs a chosen one for a request.
 * execute_corvi_core_tool registers the work with the run registry, joins the run's cancellation
 * and the caller's into one token, calls the tool and turns a refusal into a JSON answer. Two of
 * the adapters first build what their tool needs from the app handle, a path policy or a copy
 * configuration, and a failure there returns before the tool itself starts.
 */
#include "core_tools/core_tools.h"

#include "common/run_registry.h"
#include "common/text.h"
#include "core_tools/copy_files.h"
#include "core_tools/skill_run.h"
#include "core_tools/storyboard_frame.h"
#include "core_tools/tool_result.h"
#include "core_tools/view_frames.h"
#include "files/corvi_files.h"
#include "files/path_roots.h"
#include "platform/platform.h"

namespace core_tools {
namespace {

using tool_result::CoreResult;
using tool_result::CoreToolError;

CoreResult<core_tools_policy::PathPolicy> policy_for(
    const framework::AppHandle& app, const std::optional<core_tools_request::CoreToolContext>& context) {
  // A request without a context and a context without a folder look the same from here on: both
  // pass nullopt.
  auto policy = path_roots::build_path_policy(app, context ? context->ae_project_directory : std::nullopt);
  if (policy) return std::move(*policy);
  // An internal failure keeps its own code and message; every other refusal is translated by
  // from_policy.
  if (policy.error().code == path_roots::kToolInternalError)
    return std::unexpected(CoreToolError::make(policy.error().code, std::move(policy.error().message)));
  return std::unexpected(CoreToolError::from_policy(std::move(policy.error())));
}

CoreResult<copy_files::Config> copy_config(const framework::AppHandle& app) {
  auto system_root = corvi_files::system_root(app);
  if (!system_root) return std::unexpected(CoreToolError::from_text(system_root.error()));
  copy_files::Config config;
  // The size, depth and batch limits are not set here, so they keep the defaults of Config.
  config.system_root = std::move(*system_root);
  std::error_code error;
  if (auto home = app.paths().home_dir()) {
    if (auto canonical = std::filesystem::canonical(*home, error); !error) config.home = std::move(canonical);
  }
  if (auto data = app.paths().app_data_dir()) {
    // `error` can be reused because canonical clears it on success, so a failure for the home
    // folder does not spill over to this one.
    if (auto canonical = std::filesystem::canonical(*data, error); !error)
      config.app_data = std::move(canonical);
  }
  return config;
}

}  // namespace

CoreResult<Json> view_frames_tool(const framework::AppHandle& app,
                                  const core_tools_request::ExecuteCorviCoreToolRequest& request,
                                  const Json& arguments, const CancelToken& /*token*/) {
  // Of the four adapters only this one reads the request's context, which supplies the project
  // folder for the policy.
  CORVI_TRY(policy, policy_for(app, request.context));
  return view_frames::view_frames(policy, arguments);
}

CoreResult<Json> copy_files_tool(const framework::AppHandle& app,
                                 const core_tools_request::ExecuteCorviCoreToolRequest& /*request*/,
                                 const Json& arguments, const CancelToken& token) {
  // Without a system root the call ends here, since copying must know which folder is never a
  // destination.
  CORVI_TRY(config, copy_config(app));
  return copy_files::copy_files(arguments, token, config);
}

CoreResult<Json> run_skill_tool(const framework::AppHandle& app,
                                const core_tools_request::ExecuteCorviCoreToolRequest& request,
                                const Json& arguments, const CancelToken& /*token*/) {
  // The order is run, idempotency key, tool use. All three have the same type, so the compiler
  // cannot notice a swap.
  return skill_run::run_skill(app, {request.local_run_id, request.idempotency_key, request.tool_use_id},
                              arguments);
}

CoreResult<Json> compose_image_tool(const framework::AppHandle& app,
                                    const core_tools_request::ExecuteCorviCoreToolRequest& /*request*/,
                                    const Json& arguments, const CancelToken& token) {
  return storyboard_frame::compose_image(app, arguments, token);
}

Json execute_corvi_core_tool(const framework::AppHandle& app,
                             const core_tools_request::ExecuteCorviCoreToolRequest& request, Tool tool,
                             const CancelToken* outer) {
  const std::string name(text::trim(request.tool_name));
  // The guard needs a name: a temporary would be destroyed at the end of this statement, before
  // the tool has run.
  run_registry::RunTaskGuard guard = run_registry::RUN_REGISTRY().register_tool(
      request.local_run_id ? std::optional<std::string_view>(*request.local_run_id) : std::nullopt,
      run_registry::RunTaskKind::CoreTool, request.tool_use_id);
  // The run's token, also fired by the caller's own cancellation.
  CancelToken token = guard.token().child();
  // Declared outside the `if` so that the subscription lasts until the function returns and covers
  // the whole tool call.
  std::optional<CancelToken::Subscription> relay;
  if (outer != nullptr) relay.emplace(outer->on_cancel([token] { token.cancel(); }));
  if (token.is_cancelled()) return tool_result::cancelled_result(name);
  // Tools expect an object, so absent or null arguments become {}; any other value passes
  // unchanged.
  const Json arguments = request.arguments.is_null() ? Json::object() : request.arguments;
  // The function pointer alone decides what runs; the trimmed name serves only the answers.
  CoreResult<Json> answer = tool ? tool(app, request, arguments, token)
                                 : std::unexpected(CoreToolError::make(
                                       "UNKNOWN_TOOL", fmt::format("unsupported Corvi core tool: {}", name)));
  if (!answer) return tool_result::core_error_result(name, answer.error());
  return std::move(*answer);
}

}  // namespace core_tools
