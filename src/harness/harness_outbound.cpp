// Commands on their way to the sidecar: generation checks, session starts and
// restarts, turns, host-control results, and answers and tool results moving
// their requests towards "done".

#include <utility>

#include "common/json_policy.h"
#include "common/run_registry.h"
#include "common/text.h"
#include "harness/harness_host.h"

namespace harness_host {
namespace {

using json_policy::count;
using json_policy::member_or_null;
using json_policy::text;

// A missing or non-text member reads as "", so callers look up an empty id instead of handling an
// error.
std::string text_member(const Json& command, std::string_view key) {
  return json_policy::optional_text(member_or_null(command, key)).value_or("");
}

}  // namespace

// Returns false when before_send() drops the command as already dealt with. True says that the
// write was tried, not that it succeeded: after_send() alone learns of a failed write.
Result<bool> HarnessHost::send(Json command, const std::function<bool(const Json&)>& write) {
  // Must come before the generation check. If a background request outlives a restart from
  // generation 4 to 5, its result still says 4 and would be refused as stale; here it is restamped
  // to 5.
  rebase_background(command);
  CORVI_TRY_STATUS(validate_generation(command));
  // A closing session's runs stop with it.
  if (json_policy::text_equals(member_or_null(command, "type"), "session.close")) {
    // A stale close has already failed above, so it cannot stop the runs of a newer generation.
    for (const std::string& run_id : cancel(text_member(command, "sessionId"), true))
      run_registry::RUN_REGISTRY().cancel(run_id);
  }
  CORVI_TRY(decision, before_send(command));
  if (!decision) return false;
  after_send(command, write(command));
  return true;
}

void HarnessHost::rebase_background(Json& command) const {
  if (!json_policy::is_true(member_or_null(command, "rebaseBackground"))) return;
  const Session* found = session(text_member(command, "sessionId"));
  if (found == nullptr) return;
  const auto request = found->requests.find(text_member(command, "requestId"));
  if (request == found->requests.end() || !request->second.background || request->second.terminal()) return;
  command["generation"] = found->generation;
}

// A command without a generation passes, even for an unknown session; before_send() stamps the
// current one on it later. A start passes because it is about to get a new generation.
Status HarnessHost::validate_generation(const Json& command) const {
  if (json_policy::text_equals(member_or_null(command, "type"), "session.start")) return {};
  const std::optional<std::uint64_t> generation = count(member_or_null(command, "generation"));
  if (!generation) return {};
  const Session* found = session(text_member(command, "sessionId"));
  if (found == nullptr) return fail("Unknown harness session");
  if (found->generation != *generation) return fail("Stale harness generation");
  return {};
}

// Creates the session if it is unknown, otherwise restarts it in place. The counter belongs to the
// host, so two sessions started in turn get different generations, such as 7 and 8.
Session& HarnessHost::reinitialize(const std::string& session_id) {
  ++next_generation_;
  Session& s = sessions_[session_id];
  s.trace.bind(session_id, trace_root_);
  s.trace.cancel_tools(false);
  s.trace.end(Json{{"taskStatus", "partial"}, {"stopReason", "session_restarted"}});
  s.generation = next_generation_;
  // Read before the status is overwritten below. A closed session chooses its tool execution
  // afresh at the next start; one restarted while open keeps its choice.
  if (s.status == SessionStatus::Closed) s.tool_execution.clear();
  s.status = SessionStatus::Idle;
  s.active_turn.reset();
  for (auto& [id, request] : s.requests) {
    // Background requests stay open across the restart, which is why rebase_background() exists.
    if (!request.background) request.settle(RequestStatus::Cancelled, "unknown");
  }
  s.replay.clear();
  // Zeroed together with the queue: push() trims by this total, and a leftover would evict new
  // records too early.
  s.replay_bytes = 0;
  s.truncated = false;
  // No claim made before the restart stays valid.
  for (auto& [id, request] : s.requests) {
    ++request.claim_epoch;
    request.client_instance_id.reset();
  }
  return s;
}

// Updates the session and the command ahead of the write. True lets the command go out, false
// drops it silently, and a failure refuses it.
Result<bool> HarnessHost::before_send(Json& command) {
  if (!command.is_object()) return fail("Unknown harness command");
  const std::string type = text_member(command, "type");
  const bool start = type == "session.start";
  const std::string session_id =
      start ? text_member(member_or_null(command, "config"), "sessionId") : text_member(command, "sessionId");
  CORVI_TRY_STATUS(validate_generation(command));
  // The start gets a new generation below; an old number left in the command would then fail the
  // comparison as stale.
  if (start) command.erase("generation");

  Session* found = session(session_id);
  if (start || found == nullptr) found = &reinitialize(session_id);
  Session& s = *found;
  const std::uint64_t now_at = now();
  s.expire(now_at);

  if (const std::optional<std::uint64_t> generation = count(member_or_null(command, "generation"));
      generation && *generation != s.generation)
    return fail("Stale harness generation");
  command["generation"] = s.generation;

  if (start) {
    Json& config = command["config"];
    if (!config.is_object()) config = Json::object();
    config["generation"] = s.generation;
    // Chosen once and kept: a session running as "host" that is restarted with "webview" stays
    // "host", and the config sent out is corrected to match. Any value but "host" counts as
    // "webview".
    if (s.tool_execution.empty())
      s.tool_execution =
          json_policy::text_equals(member_or_null(config, "toolExecution"), "host") ? "host" : "webview";
    config["toolExecution"] = s.tool_execution;
    // Copied only after the generation and tool execution are filled in, so the context holds the
    // values actually sent.
    s.context = config;
    s.state = nullptr;
    s.sdk_session_id = json_policy::optional_text(member_or_null(config, "resume"));
    return true;
  }

  if (type == "session.prepare") {
    if (const std::string* token = text(member_or_null(command, "sessionToken")))
      s.context["sessionToken"] = *token;
    return true;
  }

  if (type == "turn.send") {
    const Json& run_id = member_or_null(command, "runId");
    s.trace.begin(run_id, "user");
    if (const std::string* model = text(member_or_null(command, "model"))) s.context["model"] = *model;
    s.last_run_id = json_policy::optional_text(run_id);
    s.status = SessionStatus::Running;
    s.active_turn = Json{{"runId", run_id}, {"kind", "user"}, {"status", "running"}};
    return true;
  }

  if (type == "host.control.result") {
    const auto control = s.controls.find(text_member(command, "controlId"));
    if (control == s.controls.end()) return false;
    // Moved out before the erase, since its kind is still needed below. With the entry gone, a
    // second result for the same control is dropped.
    const Json removed = std::move(control->second);
    s.controls.erase(control);
    if (json_policy::text_equals(member_or_null(member_or_null(removed, "payload"), "kind"),
                                 "auth.refresh")) {
      const std::string* token = text(member_or_null(member_or_null(command, "output"), "sessionToken"));
      // A blank token leaves the old one in place; an accepted token is stored untrimmed.
      if (token != nullptr && !text::trim(*token).empty()) s.context["sessionToken"] = *token;
    }
    return true;
  }

  if (type == "tool.result" || type == "answer") {
    const bool answer = type == "answer";
    Request* request = s.request(text_member(command, "requestId"));
    if (request == nullptr) {
      if (answer) return fail("Unknown harness question");
      return true;
    }
    if (request->target && !json_policy::is_true(member_or_null(command, "hostResult")))
      return fail("Host result requires the client protocol");
    if (answer) {
      if (request->phase != "answer") return fail("Not an answer request");
      const std::optional<std::uint64_t> claim_epoch = count(member_or_null(command, "claimEpoch"));
      // At epoch 2 only an answer with claimEpoch 2 passes. An answer without one passes only at
      // epoch 0, so never after a restart, which raises the epoch.
      if (claim_epoch ? *claim_epoch != request->claim_epoch : request->claim_epoch != 0)
        return fail("Stale client claim");
    }
    const Json& committed = member_or_null(command, answer ? "answer" : "output");
    if (request->status == RequestStatus::Cancelled) return fail("Harness request already settled");
    if (request->status == RequestStatus::Done) {
      // A repeat of the committed result is dropped quietly; a different one is an error.
      if (request->committed_result && json_policy::same(*request->committed_result, committed)) return false;
      return fail("Harness request already settled");
    }
    // The tool asks the user something instead of finishing. The result is still written, but the
    // request now waits for an answer, and after_send() leaves it alone because it is not
    // committing.
    if (!answer && committed.is_object() && committed.contains("requestUserInput")) {
      request->phase = "answer";
      request->status = RequestStatus::AwaitingAnswer;
      s.set_deadline(*request, now_at + config_.question_deadline_ms);
      request->question = committed["requestUserInput"];
      return true;
    }
    // Marks the request for after_send(), which settles it once the write's result is known.
    request->status = RequestStatus::Committing;
    request->committed_result = committed;
    return true;
  }

  return true;
}

void HarnessHost::after_send(const Json& command, bool written) {
  Session* found = session(text_member(command, "sessionId"));
  if (found == nullptr) return;
  Session& s = *found;
  if (!written && json_policy::text_equals(member_or_null(command, "type"), "turn.send"))
    s.trace.end(Json{{"taskStatus", "partial"}, {"stopReason", "send_failed"}});

  Request* request = s.request(text_member(command, "requestId"));
  if (request == nullptr || request->status != RequestStatus::Committing) return;
  const std::string id = request->request_id;
  if (written) {
    const Json committed = request->committed_result.value_or(Json());
    const std::string* own = text(member_or_null(member_or_null(committed, "execution"), "outcome"));
    // Done means delivered, not successful: a result whose own outcome is "unknown" settles as
    // Done with "unknown".
    const std::string outcome = own != nullptr ? *own : "completed";
    request->settle(RequestStatus::Done, outcome);
    if (request->phase != "answer" && request->phase != "approval") {
      s.trace.finish_tool(
          id, committed.is_object() ? committed : Json{{"ok", true}, {"execution", {{"outcome", outcome}}}});
    }
  } else {
    // The request ends here: sending the same result again is refused as already settled.
    request->settle(RequestStatus::Cancelled, "unknown");
    s.trace.finish_tool(id, Json{{"ok", false},
                                 {"error", {{"code", "HARNESS_SEND_FAILED"}}},
                                 {"execution", {{"outcome", "unknown"}}}});
  }
}

}  // namespace harness_host
