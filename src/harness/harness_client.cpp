// The client request protocol: how interface instances claim, commit, report
// on and deliver the requests the interface carries out itself, so that
// exactly one instance commits each outcome. The claim epoch, not a lock held
// by the interface, keeps instances apart across calls.

#include <algorithm>
#include <utility>

#include "common/json_policy.h"
#include "harness/harness_host.h"

namespace harness_host {
namespace {

using json_policy::count;
using json_policy::member_or_null;

// A client request can be claimed in whatever phase it is; one with another target only while it
// waits for an answer or for images to be rasterized.
bool claimable(const Request& request) {
  return request.target == "client" || request.phase == "answer" ||
         request.phase == "rasterize_image_references";
}

// Neither being committed nor finished.
bool open_for_claim(const Request& request) {
  // A claimed request still counts as open, which lets another instance take it over.
  return request.status != RequestStatus::Committing && !request.terminal();
}

bool valid_progress(const Json& event, std::string_view request_id) {
  static constexpr std::string_view kPhases[] = {"queued", "generating", "downloading"};
  const Json& fraction = member_or_null(event, "progress");
  const std::string* phase = json_policy::text(member_or_null(event, "phase"));
  // The fraction must be a number before it is read as one, and both ends count: 0 and 1 pass, 1.2
  // does not.
  return json_policy::text_equals(member_or_null(event, "type"), "tool.progress") &&
         json_policy::text_equals(member_or_null(event, "callId"), request_id) && fraction.is_number() &&
         fraction.get<double>() >= 0.0 && fraction.get<double>() <= 1.0 && phase != nullptr &&
         std::ranges::find(kPhases, *phase) != std::end(kPhases);
}

bool valid_presentation(const Json& presentation) {
  const std::optional<std::uint64_t> remaining = count(member_or_null(presentation, "remaining"));
  // `approval_presentation` dereferences `updatedAt` relying on this check.
  return presentation.is_object() && remaining && *remaining <= 60 &&
         member_or_null(presentation, "paused").is_boolean() &&
         count(member_or_null(presentation, "updatedAt"));
}

// The line a caller sends to the sidecar for a client request; `hostResult` marks it as coming
// from this protocol and not from the page's own command.
Json tool_result(std::string_view session_id, std::uint64_t generation, std::string_view request_id,
                 Json output) {
  return Json{{"type", "tool.result"},   {"sessionId", session_id},     {"generation", generation},
              {"requestId", request_id}, {"output", std::move(output)}, {"hostResult", true}};
}

}  // namespace

Result<Json> HarnessHost::claim(std::string_view session_id, std::uint64_t generation,
                                std::string_view request_id, std::string_view client_instance_id) {
  Session* s = session(session_id);
  if (s == nullptr) return fail("Unknown harness session");
  if (s->generation != generation) return fail("Stale harness generation");
  // Runs before the lookup, so the status tested below already reflects expiry.
  s->expire(now());
  Request* request = s->request(request_id);
  if (request == nullptr) return fail("Unknown harness request");
  if (!claimable(*request) || !open_for_claim(*request)) return fail("Harness question is not claimable");
  // A change of instance raises the epoch and so shuts out the previous holder. If A holds epoch 1
  // and B claims, the epoch becomes 2 and A's commit with 1 is stale. A claiming again while it
  // still holds the request keeps its epoch.
  if (request->client_instance_id != client_instance_id) {
    ++request->claim_epoch;
    request->client_instance_id = std::string(client_instance_id);
  }
  request->status = RequestStatus::Claimed;
  return request->to_json();
}

Status HarnessHost::committing(std::string_view session_id, std::uint64_t generation,
                               std::string_view request_id, std::uint64_t claim_epoch) {
  Session* s = session(session_id);
  if (s == nullptr) return fail("Unknown harness session");
  if (s->generation != generation) return fail("Stale harness generation");
  Request* request = s->request(request_id);
  if (request == nullptr) return fail("Unknown client request");
  // Only a claimed request can move on, so a second commit with the same epoch fails: the first
  // has already set the status to committing.
  if (request->claim_epoch != claim_epoch || request->status != RequestStatus::Claimed ||
      request->target != "client")
    return fail("Stale client commit");
  request->status = RequestStatus::Committing;
  return {};
}

Result<std::string> HarnessHost::dock_commit(std::string_view session_id, std::uint64_t generation,
                                             std::string_view request_id, std::uint64_t claim_epoch) {
  CORVI_TRY_STATUS(committing(session_id, generation, request_id, claim_epoch));
  // The lookups need no check, because `committing` has just found both the session and the
  // request.
  Request& request = *session(session_id)->request(request_id);
  if (request.tool_name != "dock_button") {
    // Undoes the step `committing` took, so the instance keeps its claim and can still commit the
    // request the ordinary way.
    request.status = RequestStatus::Claimed;
    return fail("Not a Dock mutation");
  }
  // From here on `client_result` and `abandon_client` refuse the request while it is committing,
  // as its outcome no longer comes from the interface.
  request.native_commit = true;
  return request.cancellation_run_id;
}

Result<Json> HarnessHost::progress(std::string_view session_id, std::uint64_t generation,
                                   std::string_view request_id, std::uint64_t claim_epoch,
                                   const Json& event) {
  Session* s = session(session_id);
  if (s == nullptr) return fail("Unknown session");
  s->expire(now());
  Request* request = s->request(request_id);
  if (request == nullptr) return fail("Unknown client request");
  // Progress is accepted during a claim and during the commit that follows, as long as the epoch
  // is current and the request has not finished. A zero epoch is refused outright.
  if (s->generation != generation || claim_epoch == 0 || request->claim_epoch != claim_epoch ||
      request->terminal() || request->target != "client")
    return fail("Stale client progress");
  if (!valid_progress(event, request->request_id)) return fail("Invalid client progress");
  // The event is pushed into the session with the request's own run, or null when it has none.
  return s->push(Json{{"type", "client_tool.progress"},
                      {"sessionId", session_id},
                      {"runId", json_policy::text_or_null(request->run_id)},
                      {"payload", {{"requestId", request->request_id}, {"event", event}}}});
}

// Checks that the caller still holds the request and builds the result line. The request itself is
// not changed here.
Result<Json> HarnessHost::client_result(std::string_view session_id, std::uint64_t generation,
                                        std::string_view request_id, std::uint64_t claim_epoch,
                                        std::string_view phase, Json output) {
  Session* s = session(session_id);
  if (s == nullptr) return fail("Unknown harness session");
  if (s->generation != generation) return fail("Stale harness generation");
  s->expire(now());
  Request* request = s->request(request_id);
  if (request == nullptr) return fail("Unknown client request");
  if (request->target != "client") return fail("Not a host client request");
  // The phase must match too, so an answer meant for an earlier phase cannot settle a later one
  // under the same epoch.
  if (request->phase != phase || claim_epoch == 0 || request->claim_epoch != claim_epoch)
    return fail("Stale client claim");
  // An approval holds for the plan it was shown with: one given for revision 3 is refused once the
  // state stands at 4.
  if (phase == "approval" && request->plan_revision != count(member_or_null(s->state, "planRevision")))
    return fail("Stale plan revision");
  // Committing without a native commit is the usual state for a result to arrive in and passes.
  if (request->status == RequestStatus::Cancelled ||
      (request->status == RequestStatus::Committing && request->native_commit))
    return fail("Client tool outcome is not replayable");
  return tool_result(session_id, generation, request_id, std::move(output));
}

Status HarnessHost::rasterized(std::string_view session_id, std::uint64_t generation,
                               std::string_view request_id, std::uint64_t claim_epoch) {
  Session* s = session(session_id);
  if (s == nullptr) return fail("Unknown session");
  s->expire(now());
  Request* request = s->request(request_id);
  if (request == nullptr) return fail("Unknown media request");
  // A second report fails here, because the first has already changed the phase.
  if (s->generation != generation || request->phase != "rasterize_image_references" ||
      request->claim_epoch != claim_epoch || request->status != RequestStatus::Claimed)
    return fail("Stale rasterization claim");
  // Gives the request back for further preparation: it is pending again and its arguments are
  // dropped. The claim epoch stays as it was.
  request->phase = "preparing";
  request->status = RequestStatus::Pending;
  request->arguments = nullptr;
  return {};
}

Result<Json> HarnessHost::abandon_client(std::string_view session_id, std::uint64_t generation,
                                         std::string_view request_id) {
  Session* s = session(session_id);
  if (s == nullptr) return fail("Unknown session");
  if (s->generation != generation) return fail("Stale generation");
  const Request* request = s->request(request_id);
  if (request == nullptr) return fail("Unknown request");
  // A request that was merely claimed has carried nothing out and can be claimed again, so it is
  // not abandoned. One in a native commit is refused as well.
  if (request->status != RequestStatus::Committing || request->native_commit)
    return fail("Client request is not abandoned");
  // The interface may or may not have finished the action, so the result says unknown instead of
  // failed, and the hint asks for a look at the present state before a retry. The request's status
  // is left as it is.
  return tool_result(session_id, generation, request_id,
                     Json{{"ok", false},
                          {"toolName", request->tool_name},
                          {"error",
                           {{"code", "CLIENT_TOOL_OUTCOME_UNKNOWN"},
                            {"message", "客户端重载前的操作结果尚未确认。"},
                            {"hint", "Read back the existing job or state before deciding to retry."},
                            {"classification", "unknown_outcome"}}},
                          {"execution", {{"outcome", "unknown"}}}});
}

Status HarnessHost::waiting(std::string_view session_id, std::optional<std::uint64_t> generation,
                            std::string_view request_id, Json question) {
  Session* s = session(session_id);
  if (s == nullptr) return fail("Unknown harness session");
  // The generation is compared only when the caller gave one.
  if (generation && *generation != s->generation) return fail("Stale harness generation");
  Request* request = s->request(request_id);
  if (request == nullptr) return fail("Unknown harness request");
  // Applies to plan updates alone, and not once the request is being committed or has finished.
  if (request->tool_name != "update_plan" || !open_for_claim(*request)) return fail("Invalid plan wait");
  // The phase set here is the one `approval_presentation` requires and `client_result` compares
  // with.
  request->phase = "approval";
  request->status = RequestStatus::AwaitingAnswer;
  request->question = std::move(question);
  return {};
}

Status HarnessHost::approval_presentation(std::string_view session_id, std::uint64_t generation,
                                          std::string_view request_id, std::uint64_t claim_epoch,
                                          const Json& presentation) {
  Session* s = session(session_id);
  if (s == nullptr) return fail("Unknown session");
  s->expire(now());
  Request* request = s->request(request_id);
  if (request == nullptr) return fail("Unknown approval");
  if (s->generation != generation || request->phase != "approval" || claim_epoch == 0 ||
      request->claim_epoch != claim_epoch || request->terminal())
    return fail("Stale approval presentation");
  if (!valid_presentation(presentation)) return fail("Invalid approval presentation");
  // The card is an object for every plan approval; any other value holds no card to update.
  if (!request->question.is_object()) return fail("Missing approval card");
  // Creates the member when it is absent; a value that is not an object is replaced, so the
  // presentation has a place to go.
  Json& plan_approval = request->question["planApproval"];
  if (!plan_approval.is_object()) plan_approval = Json::object();
  const std::optional<std::uint64_t> shown =
      count(member_or_null(member_or_null(plan_approval, "approvalUi"), "updatedAt"));
  // An update older than the one shown is dropped without an error, since it merely arrived late:
  // with 200 shown, 150 is ignored, while another 200 replaces it.
  if (shown && *shown > *count(presentation["updatedAt"])) return {};
  plan_approval["approvalUi"] = presentation;
  return {};
}

}  // namespace harness_host
