/*
 * Builds JSON answers about the runtime and keeps no state of its own between calls. The status
 * answer starts from fixed defaults, takes the tool's data when the call succeeded, and then has
 * the supervisor's snapshot written over it. The tool listing gets the tools from the manager
 * first, then adds paths and capability flags. Cancelling a run goes through the shared run
 * registry, not through the manager.
 */
#include "runtime/runtime_status.h"

#include <chrono>

#include "common/run_registry.h"
#include "common/text.h"
#include "files/path_safety.h"
#include "runtime/cep_install.h"
#include "runtime/runtime_launch.h"
#include "runtime/tool_catalogue.h"

namespace runtime_status {

// Each level is type-checked, so a malformed envelope falls through to the next source instead of
// throwing. An empty message string still counts as found and is returned as it is.
std::string envelope_error_message(const Json& envelope, std::string_view fallback) {
  if (envelope.is_object()) {
    const auto error = envelope.find("error");
    if (error != envelope.end() && error->is_object()) {
      const auto message = error->find("message");
      if (message != error->end() && message->is_string()) return message->get<std::string>();
    }
    const auto summary = envelope.find("summary");
    if (summary != envelope.end() && summary->is_string()) return summary->get<std::string>();
  }
  return std::string(fallback);
}

Json default_runtime_status_data() {
  return {{"panelConnected", false}, {"panelVersion", nullptr}, {"protocol", nullptr},
          {"aeVersion", nullptr},    {"busy", false},           {"queueDepth", 0},
          {"lastSeenAt", nullptr},   {"project", nullptr}};
}

namespace {

// Only the boolean true passes: a missing "ok", the string "true" or the number 1 all count as
// failure.
bool is_ok(const Json& envelope) {
  return envelope.is_object() && envelope.value("ok", Json()) == Json(true);
}

template <class T>
Json optional_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

std::pair<Json, Json> runtime_status_value(runtime_sidecar::SidecarManager& manager, bool health_only) {
  // This blocks until the envelope arrives. As a status read it does not cut a pending back-off
  // short, so frequent polling leaves the restart delays intact.
  Json envelope = manager.call_tool({.tool_name = "corvi_runtime_status",
                                     .arguments = {{"healthOnly", health_only}},
                                     .timeout = std::chrono::seconds(4),
                                     .status_read = true});
  const bool healthy = is_ok(envelope);
  Json status = default_runtime_status_data();
  // The tool's data replaces the defaults whole and is not merged: an answer of {"busy": true}
  // leaves "queueDepth" absent, not 0.
  if (healthy) {
    const auto data = envelope.find("data");
    if (data != envelope.end() && data->is_object()) status = *data;
  }
  // Taken after the call, so it reflects a start or a failure that happened while the call was
  // waiting.
  const auto snapshot = manager.snapshot();
  // A successful answer counts as running even if the phase has changed by the time of the
  // snapshot.
  status["runtimeRunning"] = snapshot.phase == runtime_sidecar::SidecarPhase::Running || healthy;
  status["runtimePid"] = optional_json(snapshot.pid);
  status["runtimeVersion"] = optional_json(snapshot.server_version);
  status["runtimePhase"] = runtime_sidecar::phase_text(snapshot.phase);
  status["runtimeFailures"] = snapshot.failures;
  // Both error keys are added only on failure; the code stays null when the envelope's error
  // object has none.
  if (!healthy) {
    status["error"] = envelope_error_message(envelope, "Corvi Runtime status is unavailable.");
    Json code = nullptr;
    if (envelope.is_object() && envelope.contains("error") && envelope["error"].is_object())
      code = envelope["error"].value("code", Json());
    status["errorCode"] = std::move(code);
  }
  return {std::move(status), std::move(envelope)};
}

Result<Json> list_agent_tools(const framework::AppHandle& app) {
  const auto manager = runtime_launch::sidecar(app);
  // The listing comes first because it may wait for a runtime to start; the snapshot below can
  // then carry that runtime's pid and version.
  CORVI_TRY(listed, manager->list_tools());
  // Internal tools are dropped here, so the count and the capability flags below cover public
  // tools only.
  const std::vector<Json> tools = tool_catalogue::collect_public_tools(*listed);
  Json server_root = nullptr;
  if (auto root = runtime_launch::resolve_runtime_root(app)) server_root = path_safety::display_path(*root);
  const auto snapshot = manager->snapshot();
  const auto has = [&](std::string_view name) {
    for (const Json& tool : tools) {
      // Flattened tools carry a null name when the runtime sent none, so the type is checked
      // before the string reference is taken.
      const auto found = tool.find("name");
      if (found != tool.end() && found->is_string() && found->get_ref<const std::string&>() == name)
        return true;
    }
    return false;
  };
  Json answer = {
      {"source", "corvi-runtime"},
      {"serverRoot", server_root},
      {"mcpServerPath", server_root},
      {"runtimeVersion", optional_json(snapshot.server_version)},
      {"runtimePid", optional_json(snapshot.pid)},
      {"nodePath", runtime_launch::resolve_node_executable(app)},
      {"toolCount", tools.size()},
      {"keyCapabilities",
       {{"hasGetProjectTree", has("get_project_tree")},
        {"hasFindLayer", has("find_layer")},
        {"hasGetLayerPropertyTree", has("get_layer_property_tree")},
        {"hasGetProjectInfo", has("get_project_info")},
        {"hasExecuteRawJsx", has("execute_raw_jsx")}}},
      {"tools", tools},
  };
  // These two paths are left out when they cannot be resolved, whereas "serverRoot" is then
  // present as null.
  if (auto cep = cep_install::resolve_bundled_cep_extension(app))
    answer["cepExtensionPath"] = path_safety::display_path(*cep);
  if (auto manifest = app.paths().resolve_resource("resources/CorviTools/manifest.json"))
    answer["corviToolsManifestPath"] = path_safety::display_path(*manifest);
  return answer;
}

Result<Json> cancel_agent_run(std::string_view local_run_id) {
  const std::string_view run_id = text::trim(local_run_id);
  if (run_id.empty()) return fail("local run id is empty");
  const run_registry::CancelCounts counts = run_registry::RUN_REGISTRY().cancel(run_id);
  // "cancelled" is true whatever the counts are, even if all four are zero.
  return Json{{"cancelled", true},
              {"localRunId", run_id},
              {"runtimeCalls", counts.runtime_calls},
              {"processes", counts.processes},
              {"backendStreams", counts.backend_streams},
              {"coreTools", counts.core_tools}};
}

}  // namespace runtime_status
