// The snapshot from which a window that opens, reloads or reconnects rebuilds
// its view of a session without having seen its events.

#include "common/json_policy.h"
#include "harness/harness_host.h"

namespace harness_host {
namespace {

using json_policy::member_or_null;

// A value that is not a string fails the test, so a record without a "type" is skipped rather than
// treated as an error.
bool is_text_with_prefix(const Json& value, std::string_view prefix) {
  const std::string* found = json_policy::text(value);
  return found != nullptr && found->starts_with(prefix);
}

}  // namespace

// Gives none for an unknown session. It is no pure read: the session is expired first, so it needs
// the same exclusive hold on the host as the calls that change it.
std::optional<Json> HarnessHost::snapshot(std::string_view session_id) {
  Session* found = session(session_id);
  if (found == nullptr) return std::nullopt;
  Session& s = *found;
  // Runs before the lists are built, so all of them show the session as it stands after the
  // expiry.
  s.expire(now());

  // One list of open requests in creation order feeds all four request views.
  Json pending_tools = Json::array();
  Json client_requests = Json::array();
  Json pending_questions = Json::array();
  Json background_scopes = Json::array();
  // Each id in `request_order` must have its entry in `requests`: `at` throws for one that is
  // missing, so whoever removes a request has to remove it from both.
  for (const std::string& id : s.request_order) {
    const Request& request = s.requests.at(id);
    if (request.terminal()) continue;
    // One request can enter several views. With target "client" and phase "answer" it goes once
    // into `client_requests`, once into `pending_questions` and once into `pending_tools`, which
    // comes last because it takes the record by move.
    Json record = request.to_json();
    if (request.target == "client" || request.phase == "rasterize_image_references" ||
        request.phase == "answer")
      client_requests.push_back(record);
    if (request.phase == "approval" || request.phase == "answer") pending_questions.push_back(record);
    // Added once per background request, so a run id shared by two of them appears twice.
    if (request.background) background_scopes.push_back(request.cancellation_run_id);
    pending_tools.push_back(std::move(record));
  }

  Json background_agents = Json::array();
  Json tool_history = Json::array();
  Json ui_projection = Json::array();
  for (const auto& [key, entry] : s.keyed) {
    const Json record = entry.value();
    const Json& type = member_or_null(record, "type");
    // The true "background" flag also proves that "payload" exists, which the unchecked access to
    // the const record below relies on.
    if (is_text_with_prefix(type, "subagent.") &&
        json_policy::is_true(member_or_null(member_or_null(record, "payload"), "background")))
      background_agents.push_back(record["payload"]);
    if (json_policy::text_equals(type, "tool.started") || json_policy::text_equals(type, "tool.arguments") ||
        json_policy::text_equals(type, "tool.completed"))
      tool_history.push_back(record);
    const Json& run_id = member_or_null(record, "runId");
    // With a last run "r2", a record of "r1" and one without a run id both stay out. Before any
    // run is known, only records without a text run id are shown.
    if (s.last_run_id ? json_policy::text_equals(run_id, *s.last_run_id) : !run_id.is_string())
      ui_projection.push_back(record);
  }

  Json controls = Json::array();
  for (const auto& [id, control] : s.controls) {
    // Controls of any other kind are left out of the snapshot.
    const Json& kind = member_or_null(member_or_null(control, "payload"), "kind");
    if (json_policy::text_equals(kind, "auth.refresh") || json_policy::text_equals(kind, "context"))
      controls.push_back(control);
  }

  Json events = Json::array();
  for (const ReplayEntry& entry : s.replay)
    events.push_back(*entry.record);
  // An empty replay has no front entry to read, so its first sequence is null.
  const Json first_sequence =
      s.replay.empty() ? Json() : member_or_null(*s.replay.front().record, "sequence");

  const Json& revision = member_or_null(s.state, "revision");
  // A stored generation that is not a valid count reaches the window as null, not as the raw
  // value.
  const std::optional<std::uint64_t> native_generation =
      json_policy::count(member_or_null(s.context, "nativeSessionGeneration"));
  Json client_config = {{"serverUrl", member_or_null(s.context, "serverUrl")},
                        {"installationId", member_or_null(s.context, "installationId")},
                        {"model", member_or_null(s.context, "model")},
                        {"accountId", member_or_null(s.context, "accountId")},
                        {"nativeSessionGeneration", native_generation ? Json(*native_generation) : Json()}};

  Json snapshot = Json::object();
  snapshot["schemaVersion"] = 1;
  snapshot["sessionId"] = session_id;
  snapshot["generation"] = s.generation;
  snapshot["status"] = status_name(s.status);
  snapshot["sdkSessionId"] = json_policy::text_or_null(s.sdk_session_id);
  snapshot["lastRunId"] = json_policy::text_or_null(s.last_run_id);
  snapshot["lastSequence"] = s.sequence;
  snapshot["activeTurn"] = s.active_turn.value_or(Json());
  snapshot["pendingTools"] = std::move(pending_tools);
  snapshot["clientRequests"] = std::move(client_requests);
  snapshot["pendingQuestions"] = std::move(pending_questions);
  snapshot["backgroundCancellationScopes"] = std::move(background_scopes);
  snapshot["backgroundAgents"] = std::move(background_agents);
  snapshot["toolExecution"] = s.tool_execution;
  snapshot["stateRevision"] = revision;
  snapshot["planRevision"] = member_or_null(s.state, "planRevision");
  // The same value as "stateRevision": the registry has no revision of its own here.
  snapshot["registryRevision"] = revision;
  snapshot["plan"] = member_or_null(s.state, "plan");
  snapshot["planControl"] = member_or_null(s.state, "planControl");
  snapshot["registry"] = member_or_null(s.state, "registry");
  snapshot["activeSkill"] = member_or_null(s.state, "activeSkill");
  snapshot["clientConfig"] = std::move(client_config);
  snapshot["toolHistory"] = std::move(tool_history);
  snapshot["uiProjection"] = std::move(ui_projection);
  snapshot["controls"] = std::move(controls);
  // "lastSequence" is the session's counter, not that of the last listed event. With an empty
  // replay and the counter at 40, the window gets null as the first sequence and 40 as the last.
  snapshot["replay"] = {{"events", std::move(events)},
                        {"firstSequence", first_sequence},
                        {"lastSequence", s.sequence},
                        {"truncated", s.truncated}};
  return snapshot;
}

}  // namespace harness_host
