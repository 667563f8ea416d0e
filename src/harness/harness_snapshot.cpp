// The snapshot from which a window that opens, reloads or reconnects rebuilds
// its view of a session without having seen its events.

#include "harness/harness_host.h"
#include "harness/harness_json.h"

namespace harness_host {
namespace {

using harness_json::member;

bool is_text_with_prefix(const Json& value, std::string_view prefix) {
  const std::string* found = harness_json::text(value);
  return found != nullptr && found->starts_with(prefix);
}

}  // namespace

std::optional<Json> HarnessHost::snapshot(std::string_view session_id) {
  Session* found = session(session_id);
  if (found == nullptr) return std::nullopt;
  Session& s = *found;
  s.expire(now());

  // One list of open requests in creation order feeds all four request views.
  Json pending_tools = Json::array();
  Json client_requests = Json::array();
  Json pending_questions = Json::array();
  Json background_scopes = Json::array();
  for (const std::string& id : s.request_order) {
    const Request& request = s.requests.at(id);
    if (request.terminal()) continue;
    Json record = request.to_json();
    if (request.target == "client" || request.phase == "rasterize_image_references" ||
        request.phase == "answer")
      client_requests.push_back(record);
    if (request.phase == "approval" || request.phase == "answer") pending_questions.push_back(record);
    if (request.background) background_scopes.push_back(request.cancellation_run_id);
    pending_tools.push_back(std::move(record));
  }

  Json background_agents = Json::array();
  Json tool_history = Json::array();
  Json ui_projection = Json::array();
  for (const auto& [key, entry] : s.keyed) {
    const Json& record = entry.record;
    const Json& type = member(record, "type");
    if (is_text_with_prefix(type, "subagent.") &&
        harness_json::is_true(member(member(record, "payload"), "background")))
      background_agents.push_back(record["payload"]);
    if (harness_json::text_equals(type, "tool.started") ||
        harness_json::text_equals(type, "tool.arguments") ||
        harness_json::text_equals(type, "tool.completed"))
      tool_history.push_back(record);
    const Json& run_id = member(record, "runId");
    if (s.last_run_id ? harness_json::text_equals(run_id, *s.last_run_id) : !run_id.is_string())
      ui_projection.push_back(record);
  }

  Json controls = Json::array();
  for (const auto& [id, control] : s.controls) {
    const Json& kind = member(member(control, "payload"), "kind");
    if (harness_json::text_equals(kind, "auth.refresh") || harness_json::text_equals(kind, "context"))
      controls.push_back(control);
  }

  Json events = Json::array();
  for (const ReplayEntry& entry : s.replay)
    events.push_back(entry.record);
  const Json first_sequence = s.replay.empty() ? Json() : member(s.replay.front().record, "sequence");

  const Json& revision = member(s.state, "revision");
  const std::optional<std::uint64_t> native_generation =
      harness_json::count(member(s.context, "nativeSessionGeneration"));
  Json client_config = {{"serverUrl", member(s.context, "serverUrl")},
                        {"installationId", member(s.context, "installationId")},
                        {"model", member(s.context, "model")},
                        {"accountId", member(s.context, "accountId")},
                        {"nativeSessionGeneration", native_generation ? Json(*native_generation) : Json()}};

  Json snapshot = Json::object();
  snapshot["schemaVersion"] = 1;
  snapshot["sessionId"] = session_id;
  snapshot["generation"] = s.generation;
  snapshot["status"] = status_name(s.status);
  snapshot["sdkSessionId"] = harness_json::text_or_null(s.sdk_session_id);
  snapshot["lastRunId"] = harness_json::text_or_null(s.last_run_id);
  snapshot["lastSequence"] = s.sequence;
  snapshot["activeTurn"] = s.active_turn.value_or(Json());
  snapshot["pendingTools"] = std::move(pending_tools);
  snapshot["clientRequests"] = std::move(client_requests);
  snapshot["pendingQuestions"] = std::move(pending_questions);
  snapshot["backgroundCancellationScopes"] = std::move(background_scopes);
  snapshot["backgroundAgents"] = std::move(background_agents);
  snapshot["toolExecution"] = s.tool_execution;
  snapshot["stateRevision"] = revision;
  snapshot["planRevision"] = member(s.state, "planRevision");
  snapshot["registryRevision"] = revision;
  snapshot["plan"] = member(s.state, "plan");
  snapshot["planControl"] = member(s.state, "planControl");
  snapshot["registry"] = member(s.state, "registry");
  snapshot["activeSkill"] = member(s.state, "activeSkill");
  snapshot["clientConfig"] = std::move(client_config);
  snapshot["toolHistory"] = std::move(tool_history);
  snapshot["uiProjection"] = std::move(ui_projection);
  snapshot["controls"] = std::move(controls);
  snapshot["replay"] = {{"events", std::move(events)},
                        {"firstSequence", first_sequence},
                        {"lastSequence", s.sequence},
                        {"truncated", s.truncated}};
  return snapshot;
}

}  // namespace harness_host
