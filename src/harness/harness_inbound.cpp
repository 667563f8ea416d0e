// Events from the sidecar, and the events the host raises itself for a
// session: a dead sidecar, media progress, an authentication refresh and a
// rasterisation handed to the interface.

#include <algorithm>
#include <utility>

#include "common/json_policy.h"
#include "harness/harness_host.h"
#include "harness/harness_texts.h"

namespace harness_host {
namespace {

using json_policy::count;
using json_policy::member_or_null;
using json_policy::text;

// A tool.invoke for this tool gets no Request, so it has no status or deadline here, but it is
// still traced and pushed like other events.
constexpr std::string_view kHookContextTool = "corvi_hook_context";
constexpr std::size_t kMaxRequestIdBytes = 200;

// Dereferences requestId and toolName unchecked, so the caller must first make sure that both are
// strings, as event() does before its call.
Request new_request(const Json& event, const Json& payload, std::uint64_t default_deadline) {
  Request request;
  request.request_id = *text(member_or_null(payload, "requestId"));
  request.tool_use_id = json_policy::optional_text(member_or_null(payload, "toolUseId"));
  request.tool_name = *text(member_or_null(payload, "toolName"));
  if (const std::string* phase = text(member_or_null(payload, "phase"))) request.phase = *phase;
  request.target = json_policy::optional_text(member_or_null(payload, "target"));
  if (payload.contains("arguments")) request.arguments = member_or_null(payload, "arguments");
  request.plan_revision = count(member_or_null(payload, "planRevision"));
  request.deadline_at = count(member_or_null(payload, "deadlineAt")).value_or(default_deadline);
  request.billing_turn_id = json_policy::optional_text(member_or_null(payload, "billingTurnId"));
  request.run_id = json_policy::optional_text(member_or_null(event, "runId"));
  request.background = json_policy::is_true(member_or_null(payload, "background"));
  // The id under which the work can be cancelled: request "r7" in the background gets
  // "background-r7", whatever its run, while a foreground request shares the id of its run.
  // Without a run the field keeps its default.
  if (request.background)
    request.cancellation_run_id = "background-" + request.request_id;
  else if (request.run_id)
    request.cancellation_run_id = *request.run_id;
  if (const Json& question = member_or_null(payload, "question"); question.is_object())
    request.question = question;
  return request;
}

// A media request of the session that may still change, or the refusal.
Result<Request*> open_media_request(Session* session, std::string_view request_id) {
  // Callers pass the result of their session lookup straight in, so null is an expected input.
  // Once this function succeeds they may use the session pointer without a check of their own.
  if (session == nullptr) return fail("Unknown session");
  Request* request = session->request(request_id);
  if (request == nullptr) return fail("Unknown media request");
  // An absent target also differs from "server" and is refused.
  if (request->terminal() || request->target != "server") return fail("Media request no longer active");
  return request;
}

}  // namespace

// Applies one event to its session and returns the record to pass on, or nothing when the event is
// dropped. The steps build on each other: the branch for the type updates the session, the trace
// sees the event, a finished turn is closed, and a client tool call is rewritten before the push.
// A drop inside a branch therefore leaves no trace entry and no record.
std::optional<Json> HarnessHost::event(Json event, std::uint64_t process_epoch) {
  // Each reader carries the epoch its process was started with, so output still arriving from an
  // earlier process stops here, before it can touch a session.
  if (process_epoch != epoch_) return std::nullopt;
  const std::string* session_id = text(member_or_null(event, "sessionId"));
  Session* found = session_id == nullptr ? nullptr : session(*session_id);
  // A missing or unreadable generation compares unequal to the session's number and is dropped
  // like an outdated one.
  if (found == nullptr || count(member_or_null(event, "generation")) != found->generation)
    return std::nullopt;
  Session& s = *found;
  const std::uint64_t now_at = now();
  s.expire(now_at);

  const std::string type = json_policy::optional_text(member_or_null(event, "type")).value_or("");
  const Json& payload = member_or_null(event, "payload");

  if (type == "host.control") {
    const std::string* control_id = text(member_or_null(payload, "controlId"));
    // A control id counts once per session: a repeat is dropped before it can replace the stored
    // control or restart its deadline.
    if (control_id == nullptr || s.seen_control_set.contains(*control_id)) return std::nullopt;
    s.remember_control(*control_id);
    // A control without a deadline of its own is kept as long as a tool call
    // without one, so its reply still finds it.
    Json kept = event;
    // Only the stored copy gets the default deadline; the event that is traced and pushed stays as
    // it arrived. The payload is known to be an object here, because controlId was read from it.
    if (!count(member_or_null(payload, "deadlineAt")))
      kept["payload"]["deadlineAt"] = now_at + config_.request_deadline_ms;
    s.controls[*control_id] = std::move(kept);
  } else if (type == "session.state") {
    const std::optional<std::uint64_t> revision = count(member_or_null(payload, "revision"));
    const std::optional<std::uint64_t> stored = count(member_or_null(s.state, "revision"));
    // Revisions must rise. With 4 stored, 3 and 4 are dropped and 5 is taken; with none stored, 0
    // is dropped and 1 is taken.
    if (!revision || (stored ? *revision <= *stored : *revision == 0)) return std::nullopt;
    s.state = payload;
  } else if (type == "session.updated") {
    s.sdk_session_id = json_policy::optional_text(member_or_null(payload, "sdkSessionId"));
  } else if (type == "turn.notification") {
    const Json& run_id = member_or_null(event, "runId");
    // The trace turn has to be open before the event itself is traced below. The runId kept in
    // active_turn is what a later turn.completed or error is matched against.
    s.trace.begin(run_id, "notification");
    s.last_run_id = json_policy::optional_text(run_id);
    s.active_turn = Json{{"runId", run_id}, {"kind", "notification"}, {"status", "running"}};
    s.status = SessionStatus::Running;
  } else if (type == "tool.invoke" &&
             !json_policy::text_equals(member_or_null(payload, "toolName"), kHookContextTool)) {
    const std::string* request_id = text(member_or_null(payload, "requestId"));
    // These checks make the dereferences in new_request valid. The duplicate test also keeps
    // request_order in step with requests: emplace would ignore a known id, but the order list
    // would gain a second entry.
    if (request_id == nullptr || text(member_or_null(payload, "toolName")) == nullptr ||
        request_id->empty() || request_id->size() > kMaxRequestIdBytes || s.requests.contains(*request_id))
      return std::nullopt;
    Request request = new_request(event, payload, now_at + config_.request_deadline_ms);
    // Keeps next_deadline at the earliest deadline: with 900 stored, a request due at 700 lowers
    // it to 700, and one due at 1200 leaves it alone.
    s.next_deadline = std::min(s.next_deadline, request.deadline_at);
    // The id is copied before the next line moves the request away.
    s.request_order.push_back(request.request_id);
    s.requests.emplace(request.request_id, std::move(request));
    s.trim_requests();
  } else if (type == "tool.completed") {
    if (const std::string* id = text(member_or_null(payload, "toolCallId"))) {
      if (Request* request = s.request(*id)) {
        // The first completion passes even if the request has already ended in another way than by
        // cancellation. A second one, or one for a cancelled request, is dropped. An id that
        // matches no request skips this block and is still traced and pushed.
        if (request->status == RequestStatus::Cancelled || request->completion_seen) return std::nullopt;
        request->completion_seen = true;
        request->settle(RequestStatus::Done, "completed");
      }
    }
  } else if (type == "request_user_input") {
    const std::string* id = text(member_or_null(payload, "requestId"));
    Request* request = id == nullptr ? nullptr : s.request(*id);
    if (request == nullptr || request->terminal()) return std::nullopt;
    request->phase = "answer";
    request->status = RequestStatus::AwaitingAnswer;
    // The question gets its full time from now, not what is left of the tool call's own deadline.
    s.set_deadline(*request, now_at + config_.question_deadline_ms);
    request->question = payload;
  }

  // Runs before the turn is closed below, so the event that ends a turn is traced while that turn
  // is still open.
  s.trace.event(event);

  // An event without a runId closes whatever turn there is. With one, it must match the active
  // turn: while "r2" runs, a late turn.completed for "r1" is pushed but leaves "r2" and its
  // requests alone.
  if ((type == "turn.completed" || type == "error") &&
      (!event.contains("runId") ||
       (s.active_turn && json_policy::same(member_or_null(*s.active_turn, "runId"), event["runId"])))) {
    s.trace.cancel_tools(false);
    Json fields = payload;
    if (type == "error") {
      // Named fields cannot be set on a text or an array, so an error payload of another type is
      // replaced by an empty object. This changes only the copy for the trace.
      if (!fields.is_object()) fields = Json::object();
      fields["taskStatus"] = "partial";
      fields["stopReason"] = "error";
    }
    s.trace.end(fields);
    s.active_turn.reset();
    s.status = type == "turn.completed" ? SessionStatus::Completed : SessionStatus::Failed;
    // A result on its way to the sidecar is settled by its write: the turn can
    // end on it before the writer has come back.
    for (auto& [id, request] : s.requests) {
      // Background requests outlive the turn that started them.
      if (!request.background && request.status != RequestStatus::Committing)
        request.settle(RequestStatus::Cancelled, "unknown");
    }
  }

  if (type == "tool.invoke" && json_policy::text_equals(member_or_null(payload, "target"), "client")) {
    event["type"] = "client_tool.request";
    const std::string* id = text(member_or_null(payload, "requestId"));
    if (Request* request = id == nullptr ? nullptr : s.request(*id)) {
      // A terminal request keeps its final status.
      if (!request->terminal()) {
        // These two phases wait for a person, so the request must not look like a tool call that
        // is merely waiting to be run.
        request->status = request->phase == "approval" || request->phase == "answer"
                              ? RequestStatus::AwaitingAnswer
                              : RequestStatus::Pending;
      }
      // The client gets the stored request, including the status and deadline set here, instead of
      // the sidecar's payload. The pointer id refers into the old payload and must not be read
      // after this assignment.
      event["payload"] = request->to_json();
    }
  }

  event["generation"] = s.generation;
  return s.push(std::move(event));
}

Result<Json> HarnessHost::server_event(const Json& event) {
  const Json& payload = member_or_null(event, "payload");
  // Gathers in one flat object the fields the two checks work on, which the event holds partly at
  // its top and partly in its payload.
  Json probe = {{"sessionId", member_or_null(event, "sessionId")},
                {"generation", member_or_null(event, "generation")},
                {"requestId", member_or_null(payload, "requestId")},
                {"rebaseBackground", member_or_null(payload, "background")}};
  // Must come before the validation, which would otherwise judge background work by the generation
  // it arrived with. The resulting generation is then copied into the returned event.
  rebase_background(probe);
  CORVI_TRY_STATUS(validate_generation(probe));
  Json checked = event;
  checked["generation"] = probe["generation"];
  return checked;
}

// Ends the session's turn without going through event(), so no epoch or generation is compared. It
// settles no requests itself: the manager calls cancel_all before it asks for this record. The
// hung flag changes only the message, not the code.
std::optional<Json> HarnessHost::failure_event(std::string_view session_id, std::string_view run_id,
                                               bool hung) {
  Session* found = session(session_id);
  if (found == nullptr) return std::nullopt;
  found->trace.cancel_tools(true);
  found->trace.end(
      Json{{"taskStatus", "partial"}, {"stopReason", "sidecar_exited"}, {"code", "HARNESS_EXITED"}});
  found->status = SessionStatus::Failed;
  found->active_turn.reset();
  return found->push(Json{
      {"type", "error"},
      {"sessionId", session_id},
      {"runId", run_id},
      {"payload",
       {{"code", "HARNESS_EXITED"},
        {"message", hung
                        ? interface_locale::say(harness::kSidecarHung)
                        : "SDK sidecar exited. Resume in a new turn; unfinished edits were not retried."}}}});
}

Result<Json> HarnessHost::media_update(std::string_view session_id, std::string_view request_id,
                                       const Json& update) {
  Session* found = session(session_id);
  CORVI_TRY(open, open_media_request(found, request_id));
  Request& request = *open;

  if (const std::string* job_id = text(member_or_null(update, "jobId"))) request.job_id = *job_id;
  // Ids are merged, not replaced: with "a" stored, an update of "a", "b" and 7 leaves "a" and "b".
  if (const Json& ids = member_or_null(update, "attachmentIds"); ids.is_array()) {
    for (const Json& id : ids) {
      const std::string* value = text(id);
      if (value != nullptr &&
          std::ranges::find(request.attachment_ids, *value) == request.attachment_ids.end())
        request.attachment_ids.push_back(*value);
    }
  }
  if (const std::string* phase = text(member_or_null(update, "phase"))) request.phase = *phase;

  const Json& fraction = member_or_null(update, "progress");
  // Unlike the fields above, progress is rebuilt by each update: 1.7 becomes 1.0, and a missing
  // value or a text becomes 0 rather than keeping the last one.
  const double progress = fraction.is_number() ? std::clamp(fraction.get<double>(), 0.0, 1.0) : 0.0;
  const std::string* ui_phase = text(member_or_null(update, "uiPhase"));
  request.progress = Json{{"type", "tool.progress"},
                          {"callId", request.request_id},
                          {"progress", progress},
                          {"phase", ui_phase != nullptr ? *ui_phase : std::string("generating")}};
  return found->push(Json{{"type", "client_tool.progress"},
                          {"sessionId", session_id},
                          {"runId", json_policy::text_or_null(request.run_id)},
                          {"payload", {{"requestId", request.request_id}, {"event", request.progress}}}});
}

Result<Json> HarnessHost::refresh_control(const Json& event, std::string_view control_id) {
  CORVI_TRY(checked, server_event(event));
  const auto run_id = checked.find("runId");
  Json control = {{"type", "host.control"},
                  {"sessionId", member_or_null(checked, "sessionId")},
                  {"generation", member_or_null(checked, "generation")},
                  {"runId", run_id == checked.end() ? Json() : *run_id},
                  {"payload",
                   {{"kind", "auth.refresh"},
                    {"controlId", control_id},
                    {"deadlineAt", now() + config_.refresh_deadline_ms}}}};
  // Going through event() stores the control and applies the same duplicate and generation checks
  // as for the sidecar's own. A repeated control_id therefore ends in the failure below. The
  // parameter named event hides the method, hence this->.
  std::optional<Json> record = this->event(std::move(control), epoch_);
  if (!record) return fail("Stale harness authentication request");
  return std::move(*record);
}

// Hands a step of a server request to the interface under the same request id. The target stays
// "server", so later media_update calls still accept the request; its previous arguments are
// overwritten.
Result<Json> HarnessHost::rasterize(std::string_view session_id, std::string_view request_id, Json input) {
  Session* found = session(session_id);
  CORVI_TRY(open, open_media_request(found, request_id));
  Request& request = *open;
  request.phase = "rasterize_image_references";
  request.status = RequestStatus::Pending;
  request.arguments = std::move(input);
  request.client_instance_id.reset();
  return found->push(Json{{"type", "client_tool.request"},
                          {"sessionId", session_id},
                          {"runId", json_policy::text_or_null(request.run_id)},
                          {"payload", request.to_json()}});
}

}  // namespace harness_host
