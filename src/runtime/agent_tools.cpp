#include "runtime/agent_tools.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "common/text.h"
#include "files/core_tools_policy.h"
#include "files/corvi_files.h"
#include "files/path_roots.h"
#include "runtime/runtime_launch.h"
#include "runtime/tool_catalogue.h"
#include "runtime/tool_envelopes.h"

namespace agent_tools {
namespace {

using runtime_sidecar::SidecarManager;

bool is_ok(const Json& envelope) {
  return envelope.is_object() && envelope.value("ok", Json()) == Json(true);
}

// The tools that read the user's files get the core tools' readable folders.
bool reads_user_files(std::string_view name) {
  return name == "review_motion" || name == "analyze_audio" || name == "snapshot_sheet";
}

// The open project's folder, after the files store has taken the project the
// runtime reports. A failed question leaves the store's project as it was:
// not knowing is not the same as no project being open.
Result<std::optional<std::string>> observe_open_project(const framework::AppHandle& app,
                                                        SidecarManager& manager) {
  const Json info = manager.call_tool(
      {.tool_name = "get_project_info", .arguments = Json::object(), .timeout = std::chrono::seconds(4)});
  if (!is_ok(info)) return std::optional<std::string>();
  const Json data = info.value("data", Json());
  CORVI_TRY_STATUS(corvi_files::observe_project(app, data));
  const Json path = data.is_object() ? data.value("projectPath", Json()) : Json();
  if (!path.is_string()) return std::optional<std::string>();
  const std::filesystem::path parent = std::filesystem::path(path.get<std::string>()).parent_path();
  if (parent.empty() || parent == std::filesystem::path(path.get<std::string>()))
    return std::optional<std::string>();
  return std::optional(parent.string());
}

// After a save the project files follow the project, and every window hears of it.
void migrate_saved_project(const framework::AppHandle& app, Json& envelope) {
  const auto saved = corvi_files::saved_project(envelope);
  if (saved && !saved->has_value()) return;
  const auto paths = corvi_files::project_saved(app, saved);
  const Json payload =
      paths ? Json{{"ok", true}, {"paths", paths->to_json()}} : Json{{"ok", false}, {"error", paths.error()}};
  // A window that cannot hear of it changes nothing here.
  [[maybe_unused]] const Status emitted = app.emit("corvi-project-files-migrated", payload);
  envelope["corviFilesMigration"] = payload;
}

bool fixed_internal_name(std::string_view name) {
  return name == "corvi_runtime_status" || name == "corvi_reference_layers" ||
         name == "corvi_reference_resolve" || name == "corvi_reference_snapshot";
}

bool listed_internal(const std::vector<Json>& tools, std::string_view name) {
  return std::ranges::any_of(tools, [&](const Json& tool) {
    const auto found = tool.find("name");
    return found != tool.end() && found->is_string() && found->get_ref<const std::string&>() == name &&
           tool_catalogue::is_internal_tool(tool);
  });
}

Json internal_refusal(const std::string& name, std::chrono::steady_clock::time_point started) {
  return tool_response(
      name, tool_envelopes::desktop_error_envelope(
                name, "UNKNOWN_TOOL",
                fmt::format("{} is an internal Corvi Runtime tool and cannot be called by the agent.", name),
                "Call a tool from the model-visible tools/list registry.", "fatal", "not_started", started));
}

runtime_sidecar::ToolCallRequest tool_call(const std::string& name, const ExecuteMcpAgentToolRequest& request,
                                           std::optional<std::vector<std::string>> read_roots) {
  return {.tool_name = name,
          .arguments = request.arguments,
          .read_roots = std::move(read_roots),
          .timeout = timeout_from_seconds(request.timeout_seconds),
          .idempotency_key = request.idempotency_key,
          .run_id = request.local_run_id,
          .tool_use_id = request.tool_use_id};
}

}  // namespace

Result<ExecuteMcpAgentToolRequest> decode_request(const Json& value) {
  CORVI_TRY(record, json_policy::Record::open(value));
  ExecuteMcpAgentToolRequest request;
  CORVI_TRY(tool_use_id, record.optional<std::string>("toolUseId"));
  CORVI_TRY(server_root, record.optional<std::string>("serverRoot"));
  CORVI_TRY(tool_name, record.required<std::string>("toolName"));
  CORVI_TRY(arguments, record.optional<Json>("arguments"));
  CORVI_TRY(timeout_seconds, record.optional<double>("timeoutSeconds"));
  CORVI_TRY(local_run_id, record.optional<std::string>("localRunId"));
  CORVI_TRY(idempotency_key, record.optional<std::string>("idempotencyKey"));
  request.tool_use_id = std::move(tool_use_id);
  request.server_root = std::move(server_root);
  request.tool_name = std::move(tool_name);
  request.arguments = arguments.value_or(Json());
  request.timeout_seconds = timeout_seconds;
  request.local_run_id = std::move(local_run_id);
  request.idempotency_key = std::move(idempotency_key);
  return request;
}

Json tool_response(std::string_view tool_name, Json envelope) {
  const bool ok =
      envelope.is_object() && envelope.value("ok", Json()).is_boolean() && envelope.at("ok") == true;
  return {{"ok", ok}, {"result", std::move(envelope)}, {"toolName", tool_name}};
}

std::optional<runtime_sidecar::Duration> timeout_from_seconds(std::optional<double> seconds) {
  if (!seconds || !std::isfinite(*seconds) || *seconds <= 0) return std::nullopt;
  const double clamped = std::clamp(*seconds, 1.0, 900.0);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(clamped));
}

Result<bool> is_internal_tool_name(SidecarManager& manager, std::string_view name) {
  if (fixed_internal_name(name)) return true;
  CORVI_TRY(tools, manager.list_tools());
  return listed_internal(*tools, name);
}

Result<Json> execute_mcp_agent_tool(const framework::AppHandle& app,
                                    const ExecuteMcpAgentToolRequest& request) {
  const auto started = std::chrono::steady_clock::now();
  const std::string name(text::trim(request.tool_name));
  const auto manager = runtime_launch::sidecar(app);

  if (!name.empty()) {
    const auto internal = is_internal_tool_name(*manager, name);
    if (!internal) {
      return tool_response(
          name, tool_envelopes::runtime_unavailable_envelope(name, internal.error(), "not_started", started));
    }
    if (*internal) return internal_refusal(name, started);
  }

  std::optional<std::vector<std::string>> read_roots;
  if (reads_user_files(name)) {
    CORVI_TRY(project_folder, observe_open_project(app, *manager));
    auto policy = path_roots::build_path_policy(app, project_folder);
    if (!policy) return fail(std::move(policy.error().message));
    read_roots = core_tools_policy::display_paths(policy->read_roots());
  }

  Json envelope = manager->call_tool(tool_call(name, request, std::move(read_roots)));
  if (name == "save_project") migrate_saved_project(app, envelope);
  return tool_response(name, std::move(envelope));
}

bool start_mcp_agent_tool(const framework::AppHandle& app, const ExecuteMcpAgentToolRequest& request,
                          AgentToolDone done) {
  const auto started = std::chrono::steady_clock::now();
  std::string name(text::trim(request.tool_name));
  if (reads_user_files(name) || name == "save_project") return false;
  const auto manager = runtime_launch::sidecar(app);
  if (!name.empty()) {
    const std::optional<mcp_client::ToolList> tools = manager->cached_tools();
    if (!tools || !*tools) return false;
    if (fixed_internal_name(name) || listed_internal(**tools, name)) {
      done(internal_refusal(name, started));
      return true;
    }
  }
  return manager->start_call(tool_call(name, request, std::nullopt),
                             [name, done = std::move(done)](Json envelope) mutable {
                               done(tool_response(name, std::move(envelope)));
                             });
}

}  // namespace agent_tools
