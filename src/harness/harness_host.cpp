// The session and request records and their lifecycle: settling, expiry,
// cancellation and the request table's bounds.

#include "harness/harness_host.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <limits>
#include <set>
#include <utility>

#include "common/json_policy.h"
#include "common/timestamps.h"

namespace harness_host {

using json_policy::member_or_null;

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(system_time_millis(std::chrono::system_clock::now()));
}

std::string_view status_name(RequestStatus status) {
  switch (status) {
    case RequestStatus::Pending:
      return "pending";
    case RequestStatus::AwaitingAnswer:
      return "awaiting_answer";
    case RequestStatus::Claimed:
      return "claimed";
    case RequestStatus::Committing:
      return "committing";
    case RequestStatus::Done:
      return "done";
    case RequestStatus::Cancelled:
      return "cancelled";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new status is left out.
  return "";
}

std::string_view status_name(SessionStatus status) {
  switch (status) {
    case SessionStatus::None:
      return "";
    case SessionStatus::Idle:
      return "idle";
    case SessionStatus::Running:
      return "running";
    case SessionStatus::Completed:
      return "completed";
    case SessionStatus::Failed:
      return "failed";
    case SessionStatus::Cancelled:
      return "cancelled";
    case SessionStatus::Closed:
      return "closed";
  }
  return "";
}

void Request::settle(RequestStatus new_status, std::string_view new_outcome) {
  // The first settlement wins: a request that expired as Cancelled keeps that status and outcome
  // when a Done arrives later.
  if (terminal()) return;
  status = new_status;
  outcome = std::string(new_outcome);
}

Json Request::to_json() const {
  using json_policy::text_or_null;
  Json out = Json::object();
  out["requestId"] = request_id;
  out["toolUseId"] = text_or_null(tool_use_id);
  out["toolName"] = tool_name;
  out["phase"] = phase;
  out["target"] = text_or_null(target);
  out["nativeCommit"] = native_commit;
  out["jobId"] = text_or_null(job_id);
  out["progress"] = progress;
  out["attachmentIds"] = attachment_ids;
  out["arguments"] = arguments;
  // A missing revision is written as null, so the key is present either way.
  out["planRevision"] = plan_revision ? Json(*plan_revision) : Json();
  out["status"] = status_name(status);
  out["deadlineAt"] = deadline_at;
  out["cancellationRunId"] = cancellation_run_id;
  out["billingTurnId"] = text_or_null(billing_turn_id);
  out["runId"] = text_or_null(run_id);
  out["background"] = background;
  out["claimEpoch"] = claim_epoch;
  out["clientInstanceId"] = text_or_null(client_instance_id);
  out["question"] = question;
  out["outcome"] = text_or_null(outcome);
  return out;
}

Request* Session::request(std::string_view id) {
  // This map is keyed for std::string lookups, hence the temporary. The returned pointer stays
  // valid until that request is erased, even when others are added.
  const auto found = requests.find(std::string(id));
  return found == requests.end() ? nullptr : &found->second;
}

void Session::set_deadline(Request& request, std::uint64_t deadline_at) {
  request.deadline_at = deadline_at;
  // The bound is only ever lowered here. Moving a lone request from 5000 to 9000 leaves it at
  // 5000; the next expire at or after 5000 scans, finds nothing due before 9000, and raises it.
  next_deadline = std::min(next_deadline, deadline_at);
}

void Session::expire(std::uint64_t now) {
  // Controls are swept on every call, ahead of the early return, because next_deadline covers
  // requests only. A control without a readable deadline is dropped at once, and one due exactly
  // now counts as lapsed.
  std::erase_if(controls, [now](const auto& entry) {
    const std::optional<std::uint64_t> deadline =
        json_policy::count(member_or_null(member_or_null(entry.second, "payload"), "deadlineAt"));
    return !deadline || *deadline <= now;
  });
  if (now < next_deadline) return;
  // Rebuilt from the requests that stay open. With none left it remains at the maximum, and later
  // calls skip the scan until set_deadline lowers it.
  next_deadline = std::numeric_limits<std::uint64_t>::max();
  for (auto& [id, request] : requests) {
    if (request.terminal()) continue;
    if (request.deadline_at > now) {
      next_deadline = std::min(next_deadline, request.deadline_at);
      continue;
    }
    // An expired answer or approval is recorded as not started. Any other phase, the default
    // "execute" included, is recorded as unknown.
    const std::string_view outcome =
        request.phase == "answer" || request.phase == "approval" ? "not_started" : "unknown";
    request.settle(RequestStatus::Cancelled, outcome);
    trace.finish_tool(id, Json{{"ok", false},
                               {"error", {{"code", "HARNESS_TOOL_TIMEOUT"}}},
                               {"execution", {{"outcome", outcome}}}});
  }
}

std::vector<std::string> Session::cancel(bool closing) {
  trace.cancel_tools(closing);
  trace.end(Json{{"taskStatus", "partial"}, {"stopReason", closing ? "session_closed" : "cancelled"}});

  // A set, because the turn, its requests and its controls can name the same run; each id is
  // returned once, in sorted order.
  std::set<std::string> run_ids;
  if (active_turn) {
    // The id is copied into the set before the reset below destroys the turn it is read from.
    if (const std::string* run_id = json_policy::text(member_or_null(*active_turn, "runId")))
      run_ids.insert(*run_id);
    active_turn.reset();
  }
  for (const std::string& id : request_order) {
    // at() throws for an id missing from the map, so request_order and requests must always hold
    // the same ids.
    Request& request = requests.at(id);
    // Cancelling a turn leaves background requests open and their run ids out of the result;
    // closing the session takes them too.
    if (request.terminal() || (!closing && request.background)) continue;
    run_ids.insert(request.cancellation_run_id);
    request.settle(RequestStatus::Cancelled, "unknown");
  }
  for (const auto& [id, control] : controls) {
    if (const std::string* run_id =
            json_policy::text(member_or_null(member_or_null(control, "payload"), "cancellationRunId")))
      run_ids.insert(*run_id);
  }
  // Cleared for a plain cancel as well as a close, and only after the run ids have been collected.
  controls.clear();
  status = closing ? SessionStatus::Closed : SessionStatus::Cancelled;
  return {run_ids.begin(), run_ids.end()};
}

// The deque keeps the age order and the set answers lookups. The id must not be remembered
// already: a second deque entry would outlive its set entry once the older one is evicted.
void Session::remember_control(const std::string& control_id) {
  seen_controls.push_back(control_id);
  seen_control_set.insert(control_id);
  while (seen_controls.size() > kMaxSeenControls) {
    seen_control_set.erase(seen_controls.front());
    seen_controls.pop_front();
  }
}

void Session::trim_requests() {
  while (request_order.size() > kMaxRequests) {
    const auto oldest_terminal = std::ranges::find_if(
        request_order, [this](const std::string& id) { return requests.at(id).terminal(); });
    // Open requests are never dropped, so the table can stay above its bound: with 502 kept and
    // one of them terminal, 501 remain.
    if (oldest_terminal == request_order.end()) return;
    // The map entry goes first, since the iterator supplies its key and is invalid once the deque
    // erases it.
    requests.erase(*oldest_terminal);
    request_order.erase(oldest_terminal);
  }
}

HarnessHost::HarnessHost(Config config) : config_(std::move(config)) {}

const Session* HarnessHost::session(std::string_view id) const {
  const auto found = sessions_.find(id);
  return found == sessions_.end() ? nullptr : &found->second;
}

Session* HarnessHost::session(std::string_view id) {
  const auto found = sessions_.find(id);
  return found == sessions_.end() ? nullptr : &found->second;
}

std::uint64_t HarnessHost::advance_epoch() {
  ++epoch_;
  for (auto& [id, session] : sessions_)
    session.generation = ++next_generation_;
  return epoch_;
}

std::vector<std::string> HarnessHost::cancel(std::string_view session_id, bool closing) {
  Session* found = session(session_id);
  // An unknown session gives an empty list, just like a session with nothing to cancel.
  return found == nullptr ? std::vector<std::string>() : found->cancel(closing);
}

std::vector<std::string> HarnessHost::cancel_all() {
  std::vector<std::string> run_ids;
  for (auto& [id, session] : sessions_) {
    // Closes each session, background requests included. Duplicates are removed within a session
    // but not across sessions.
    std::vector<std::string> ids = session.cancel(true);
    run_ids.insert(run_ids.end(), std::make_move_iterator(ids.begin()), std::make_move_iterator(ids.end()));
  }
  return run_ids;
}

std::optional<std::string> HarnessHost::cancel_control(std::string_view session_id,
                                                       std::string_view control_id) {
  Session* found = session(session_id);
  if (found == nullptr) return std::nullopt;
  if (const auto control = found->controls.find(control_id); control != found->controls.end()) {
    // Moved out before the erase, so that the run id read below still has a living owner.
    const Json removed = std::move(control->second);
    found->controls.erase(control);
    if (const std::string* run_id =
            json_policy::text(member_or_null(member_or_null(removed, "payload"), "cancellationRunId")))
      return *run_id;
  }
  // Also the answer for a control that is no longer held or names no run: "c7" gives "check-c7".
  // Only an unknown session gives nothing.
  return "check-" + std::string(control_id);
}

std::optional<Json> HarnessHost::context(std::string_view session_id) const {
  const Session* found = session(session_id);
  if (found == nullptr) return std::nullopt;
  return found->context;
}

bool HarnessHost::host_mode(std::string_view session_id) const {
  const Session* found = session(session_id);
  return found != nullptr && found->tool_execution == "host";
}

std::vector<harness_trace::PendingRow> HarnessHost::take_trace_rows() {
  std::vector<harness_trace::PendingRow> rows;
  for (auto& [id, session] : sessions_) {
    std::vector<harness_trace::PendingRow> taken = session.trace.take_rows();
    // The first non-empty batch is taken over whole, and later ones are appended. Sessions follow
    // one another in key order, not in the order of time.
    if (rows.empty()) {
      rows = std::move(taken);
    } else {
      std::ranges::move(taken, std::back_inserter(rows));
    }
  }
  return rows;
}

Result<Json> HarnessHost::export_trace(std::string_view session_id) const {
  // Without a trace root the export succeeds with an empty array instead of failing.
  if (!trace_root_) return Json::array();
  return harness_trace::export_trace(*trace_root_, session_id);
}

}  // namespace harness_host
