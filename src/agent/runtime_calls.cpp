#include "agent/runtime_calls.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/tool_registry.h"
#include "common/text.h"
#include "files/core_tools_policy.h"
#include "files/corvi_files.h"
#include "files/path_roots.h"
#include "runtime/open_project.h"

namespace runtime_calls {
namespace {

// The open project's folder, after the files store has taken the project the
// runtime reports. A runtime that cannot say leaves the store's project as it
// was and names no folder: not knowing is not the same as no project being open.
Result<std::optional<std::string>> open_project_folder(const framework::AppHandle& app) {
  const auto reported = open_project::reported_project(app);
  if (!reported) return std::optional<std::string>();
  CORVI_TRY_STATUS(corvi_files::observe_project(app, *reported));
  const Json path = reported->value("projectPath", Json());
  if (!path.is_string()) return std::optional<std::string>();
  const std::filesystem::path project(path.get<std::string>());
  const std::filesystem::path parent = project.parent_path();
  if (parent.empty() || parent == project) return std::optional<std::string>();
  return std::optional(parent.string());
}

// The core tools' readable folders, with the open project's.
Result<std::vector<std::string>> read_roots(const framework::AppHandle& app) {
  CORVI_TRY(project_folder, open_project_folder(app));
  auto policy = path_roots::build_path_policy(app, project_folder);
  if (!policy) return fail(std::move(policy.error().message));
  return core_tools_policy::display_paths(policy->read_roots());
}

}  // namespace

Result<Json> execute(const framework::AppHandle& app,
                     const agent_tools::ExecuteMcpAgentToolRequest& request) {
  const auto started = std::chrono::steady_clock::now();
  const std::string name(text::trim(request.tool_name));
  const tool_registry::HostTool* tool = tool_registry::find(name);

  if (!name.empty()) {
    if (auto refused = agent_tools::refusal(app, name, started)) return std::move(*refused);
  }

  std::optional<std::vector<std::string>> roots;
  if (tool != nullptr && tool->reads_user_files) {
    CORVI_TRY(readable, read_roots(app));
    roots = std::move(readable);
  }

  Json envelope = agent_tools::call(app, name, request, std::move(roots));
  if (tool != nullptr && tool->after != nullptr) tool->after(app, envelope);
  return agent_tools::tool_response(name, std::move(envelope));
}

bool start(const framework::AppHandle& app, const agent_tools::ExecuteMcpAgentToolRequest& request,
           agent_tools::AgentToolDone done) {
  const std::string name(text::trim(request.tool_name));
  const tool_registry::HostTool* tool = tool_registry::find(name);
  if (tool != nullptr && (tool->reads_user_files || tool->after != nullptr)) return false;
  return agent_tools::start(app, name, request, std::move(done));
}

}  // namespace runtime_calls
