/*
 * Connects host tools with the session host and the interface. Requests that need an answer share
 * one pattern: register a waiter under a pair of ids, have the session host build the record, emit
 * it, then block until an answer, a cancellation or a deadline. Authentication answers come back
 * through the control command, which relays them to the sidecar before waking the waiter. The
 * waiters live in the shared agent state, and a scope guard removes each entry when its wait ends.
 */
#include "agent/host_bridge.h"

#include <atomic>
#include <cstdint>

#include "agent/agent_state.h"
#include "common/channels.h"
#include "common/json_policy.h"
#include "common/safe_id.h"
#include "common/text.h"
#include "harness/commands.h"

namespace host_bridge {
namespace {

using json_policy::member_or_null;
using json_policy::text;

// Every refresh that asks the interface takes the next id; never reused.
std::atomic<std::uint64_t> next_control{1};

bool blank(std::string_view value) {
  return text::trim(value).empty();
}

// The pair key of a session and a request: non-text ids count as empty.
agent::Waiters::Key request_key(const Json& event) {
  // An event with session "s1" and no request id gives ("s1", ""), so building the key cannot
  // fail.
  return {
      json_policy::optional_text(member_or_null(event, "sessionId")).value_or(""),
      json_policy::optional_text(member_or_null(member_or_null(event, "payload"), "requestId")).value_or("")};
}

// Ends a wait's entry on every way out, so a late answer finds nobody.
class PendingWait {
 public:
  // Holds a reference to the waiters, which must outlive this guard, but its own key.
  PendingWait(agent::Waiters& waiters, agent::Waiters::Key key) : waiters_(waiters), key_(std::move(key)) {}
  // A copy would remove the entry when it died, while the original was still waiting.
  PendingWait(const PendingWait&) = delete;
  PendingWait& operator=(const PendingWait&) = delete;
  ~PendingWait() { waiters_.remove(key_); }

 private:
  agent::Waiters& waiters_;
  agent::Waiters::Key key_;
};

}  // namespace

Status emit_harness_event(const framework::AppHandle& app, const Json& record) {
  return app.emit(harness_sidecar::kHarnessEvent, record);
}

Result<Json> host_context(harness_sidecar::HarnessManager& manager, const Json& event) {
  return manager.with_host([&](harness_host::HarnessHost& host) -> Result<Json> {
    // The check comes first and in the same host call as the read, so an event that fails it never
    // gets a context.
    CORVI_TRY_STATUS(host.server_event(event));
    const std::string* session_id = text(member_or_null(event, "sessionId"));
    if (session_id == nullptr) return fail("Missing session");
    auto context = host.context(*session_id);
    if (!context) return fail("Unknown harness session");
    return std::move(*context);
  });
}

Result<Json> host_context(const framework::AppHandle& app, const Json& event) {
  return host_context(*harness::state(app).manager, event);
}

// The host builds the record inside the call, and it is emitted only after that call has returned.
// A missing session or request id fails before anything is recorded.
Status media_update(const framework::AppHandle& app, const Json& event, const Json& update) {
  CORVI_TRY(
      record, harness::state(app).manager->with_host([&](harness_host::HarnessHost& host) -> Result<Json> {
        const std::string* session_id = text(member_or_null(event, "sessionId"));
        if (session_id == nullptr) return fail("Missing session");
        const std::string* request_id = text(member_or_null(member_or_null(event, "payload"), "requestId"));
        if (request_id == nullptr) return fail("Missing request");
        return host.media_update(*session_id, *request_id, update);
      }));
  return emit_harness_event(app, record);
}

Result<Json> rasterize(const framework::AppHandle& app, const Json& event, const Json& payload,
                       const CancelToken& token) {
  const std::string* session_id = text(member_or_null(event, "sessionId"));
  if (session_id == nullptr) return fail("Missing session");
  const std::string* request_id = text(member_or_null(member_or_null(event, "payload"), "requestId"));
  if (request_id == nullptr) return fail("Missing request");
  agent::Waiters& waiters = agent::state(app).rasterization_waiters;
  const agent::Waiters::Key key(*session_id, *request_id);
  // Registered before the request is emitted; otherwise a quick answer could arrive with nobody to
  // take it.
  oneshot::Receiver<Json> answer = waiters.insert(key);
  const PendingWait pending(waiters, key);
  CORVI_TRY(asked, harness::state(app).manager->with_host([&](harness_host::HarnessHost& host) {
    return host.rasterize(*session_id, *request_id, payload);
  }));
  CORVI_TRY_STATUS(emit_harness_event(app, asked));
  // There is no deadline here: the wait lasts until an answer, the token, or the removal of the
  // entry by `media_finished`.
  Received<Json> received = answer.recv_until(std::chrono::steady_clock::time_point::max(), &token);
  if (received.status != WaitStatus::Ready) return fail("Rasterization interrupted");
  return std::move(*received.value);
}

// Builds the same pair of ids that `rasterize` registers under, so the two must stay in step.
void media_finished(const framework::AppHandle& app, const Json& event) {
  agent::state(app).rasterization_waiters.remove(request_key(event));
}

Result<std::string> refresh_token(const framework::AppHandle& app, const Json& event,
                                  const std::optional<std::string>& failed_token, const CancelToken* cancel) {
  harness_sidecar::HarnessManager& manager = *harness::state(app).manager;
  agent::AgentState& tools_state = agent::state(app);
  CORVI_TRY(context, host_context(manager, event));
  // Another call may have renewed the token already. If "A" failed and the session now holds "B",
  // "B" is returned without asking the interface; if it still holds "A", a new one is requested.
  // Without a failed token, any current token that is not blank will do.
  if (const std::string* current = text(member_or_null(context, "sessionToken"));
      current != nullptr && !blank(*current) && (!failed_token || *current != *failed_token))
    return *current;

  // The first id is "host-auth-1". The counter is atomic, so refreshes running at once get
  // different ids and cannot take each other's answers.
  const std::string control_id = "host-auth-" + std::to_string(next_control.fetch_add(1));
  const std::string* session_id = text(member_or_null(event, "sessionId"));
  if (session_id == nullptr) return fail("Missing session");
  const agent::Waiters::Key key(*session_id, control_id);
  oneshot::Receiver<Json> answer = tools_state.auth_refresh_waiters.insert(key);
  const PendingWait pending(tools_state.auth_refresh_waiters, key);

  CORVI_TRY(control, manager.with_host([&](harness_host::HarnessHost& host) {
    return host.refresh_control(event, control_id);
  }));
  CORVI_TRY_STATUS(emit_harness_event(app, control));

  // The deadline is fixed before waiting and starts after the request was emitted, so the time
  // spent asking does not count against it.
  const auto deadline = std::chrono::steady_clock::now() + tools_state.config.auth_refresh_wait;
  Received<Json> received = answer.recv_until(deadline, cancel);
  if (received.status == WaitStatus::TimedOut) return fail("Authentication refresh timed out");
  if (received.status != WaitStatus::Ready) return fail("Authentication refresh interrupted");
  // An answer that `control_result` did not accept arrives as null, has no token, and so ends in
  // "Login required" at once instead of running into the timeout.
  if (const std::string* token = text(member_or_null(*received.value, "sessionToken"));
      token != nullptr && !blank(*token))
    return *token;
  return fail("Login required");
}

Result<Json> control_result(const framework::AppHandle& app, const framework::CommandCall& call) {
  CORVI_TRY(session_id, framework::arg<std::string>(call, "sessionId"));
  CORVI_TRY(generation, framework::arg<std::uint64_t>(call, "generation"));
  CORVI_TRY(control_id, framework::arg<std::string>(call, "controlId"));
  CORVI_TRY(output, framework::arg<Json>(call, "output"));
  if (!safe_id::valid(control_id)) return fail("Invalid host control ID");

  harness_sidecar::HarnessManager& manager = *harness::state(app).manager;
  // The relay comes before the waiter is taken. If it fails, the command returns here and the
  // waiter stays registered until its own wait ends.
  CORVI_TRY_STATUS(manager.send(Json{{"type", "host.control.result"},
                                     {"sessionId", session_id},
                                     {"generation", generation},
                                     {"controlId", control_id},
                                     {"output", output}}));
  // Taking the entry removes it, so a repeated answer finds no waiter. Controls other than a
  // refresh have none either, and are just relayed.
  std::optional<oneshot::Sender<Json>> waiter =
      agent::state(app).auth_refresh_waiters.take({session_id, control_id});
  if (waiter) {
    // Only a token the session host took as the session's own reaches the refresh.
    const Json context = manager.with_host(
        [&](const harness_host::HarnessHost& host) { return host.context(session_id).value_or(Json()); });
    // The context is read after the relay and compared with the answer. Two missing tokens also
    // compare equal, but the refresh still refuses such an output because it finds no token text
    // in it.
    const bool accepted = member_or_null(context, "sessionToken") == member_or_null(output, "sessionToken");
    waiter->send(accepted ? output : Json());
  }
  return Json(nullptr);
}

}  // namespace host_bridge
