#include "agent/commands.h"

#include "agent/agent_state.h"
#include "agent/client_tools.h"
#include "agent/craft_tools.h"
#include "agent/dock_commit.h"
#include "agent/host_bridge.h"
#include "agent/job_loop.h"
#include "agent/media_references.h"
#include "agent/native_io.h"
#include "agent/runtime_calls.h"
#include "agent/session_backend.h"
#include "agent/session_project.h"
#include "agent/tool_registry.h"
#include "framework/command.h"
#include "framework/context.h"
#include "harness/commands.h"
#include "media/image_jobs.h"
#include "storage/diagnostics_bundle.h"
#include "storage/workspace_paths.h"

namespace agent {
namespace {

Result<Json> execute_corvi_core_tool(const framework::AppHandle& app, const framework::CommandCall& call) {
  CORVI_TRY(value, framework::arg<Json>(call, "request"));
  auto request = core_tools_request::read_request(value);
  if (!request) return fail(framework::argument_error(call.name, "request", request.error()));
  return tool_registry::execute_core_tool(app, *request);
}

// The agent's After Effects tool call, with what the tool registry says the tool needs.
Result<Json> execute_mcp_agent_tool(const framework::AppHandle& app, const framework::CommandCall& call) {
  CORVI_TRY(value, framework::arg<Json>(call, "request"));
  auto request = agent_tools::decode_request(value);
  if (!request) return fail(framework::argument_error(call.name, "request", request.error()));
  return runtime_calls::execute(app, *request);
}

// The diagnostics bundle: the storage's logs with the harness's trace of one
// session, bound here where both are neighbours.
Result<Json> export_system_logs(const framework::AppHandle& app, const framework::CommandCall& call) {
  CORVI_TRY(value, framework::arg<Json>(call, "request"));
  auto request = diagnostics_bundle::read_request(value);
  if (!request) return fail(framework::argument_error(call.name, "request", request.error()));
  CORVI_TRY(app_data, workspace_paths::app_data_dir(app));
  const diagnostics_bundle::Sources sources{
      .app_data = app_data,
      .bundle_identifier = app.context().package.identifier,
      .export_trace = [&app](std::string_view id) { return harness::export_trace(app, id); },
      .now = std::chrono::system_clock::now(),
  };
  return diagnostics_bundle::export_system_logs(sources, std::move(*request));
}

// What an agent media call needs of the harness side, bound to its event.
harness_media::HostCalls media_host_calls(const framework::AppHandle& app, const Json& event,
                                          std::shared_ptr<MediaTracking> tracking) {
  return harness_media::HostCalls{
      .backend_request =
          [app, event](backend_client::BackendCommandConfig settings, const harness_media::BackendCall& call,
                       const CancelToken& token) {
            return harness_execution::backend_request(app, event, std::move(settings), call, &token);
          },
      .media_update =
          [app, event](const Json& progress) { return host_bridge::media_update(app, event, progress); },
      .track_job =
          [tracking](const std::string& job_id) {
            if (tracking) tracking->set("jobId", job_id);
          },
      .project_directory = [app, event] { return harness_execution::project_directory(app, event); },
      .invalidate_project = [app, event] { harness_execution::invalidate_project(app, event); },
      .rasterize =
          [app, event](const Json& payload, const CancelToken& token) {
            return host_bridge::rasterize(app, event, payload, token);
          },
  };
}

// What host tools take from the media subsystem and the agent's media job steps.
Neighbours production_neighbours() {
  Neighbours neighbours = unavailable_neighbours();
  neighbours.media.design_prompt = [](const backend_client::BackendCommandConfig& config,
                                      const Json& request) -> Result<Json> {
    CORVI_TRY(design, image_jobs::BackendDesignImagePromptRequest::from_json(request));
    return image_jobs::backend_design_image_prompt(config, design);
  };
  neighbours.media.stage_references = [](const framework::AppHandle& app, const Json& event,
                                         const backend_client::BackendCommandConfig& config,
                                         const std::optional<std::string>& folder, Json request,
                                         const CancelToken& token) -> Result<Json> {
    CORVI_TRY_STATUS(harness_media::references(media_host_calls(app, event, nullptr), folder, app, event,
                                               config, request, token));
    return request;
  };
  neighbours.media.job_loop = [](const MediaJob& job) {
    harness_media::NativeIo io({.app = job.app,
                                .event = job.event,
                                .settings = job.settings,
                                .request = job.request,
                                .host = media_host_calls(job.app, job.event, job.tracking),
                                .token = job.token,
                                .three_d = job.three_d});
    return harness_media::job_loop(io, job.limit, job.three_d,
                                   harness_media::steady_pacing(job.token, job.poll));
  };
  return neighbours;
}

}  // namespace

Status start(const framework::AppHandle& app) {
  auto state = std::make_shared<AgentState>();
  state->neighbours = production_neighbours();
  app.manage(std::move(state));
  return {};
}

Status register_commands(CommandTable& table) {
  // Host requests: the interface's side of client tools, host controls and the Dock.
  CORVI_TRY_STATUS(client_tools::register_commands(table));
  // Craft advice and the craft-candidate queue.
  CORVI_TRY_STATUS(craft_tools::register_commands(table));
  return table.add({
      {"harness_control_result", CommandMode::Blocking, host_bridge::control_result},
      {"harness_commit_dock", CommandMode::Blocking, dock_commit::harness_commit_dock},
      // The agent's runtime tools: they wait on the runtime and may do file work.
      {"execute_mcp_agent_tool", CommandMode::Blocking, execute_mcp_agent_tool},
      // Core tools: file and image work, on the blocking pool.
      {"execute_corvi_core_tool", CommandMode::Blocking, execute_corvi_core_tool},
      // Diagnostics for support: the logs and the session's trace.
      {"export_system_logs", CommandMode::Blocking, export_system_logs},
  });
}

}  // namespace agent
