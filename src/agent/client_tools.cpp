/*
 * Handles the interface's commands about client tool requests. Each handler reads its arguments,
 * asks the HarnessHost through the manager, and answers with the host's value, with null, or after
 * sending a line through the manager. Claiming names a client instance, and the steps that follow,
 * from begin to result, pass a claimEpoch back for the host to judge. Rasterised references take a
 * separate path: they go to a waiter in the shared agent state instead of out as a line.
 */
#include "agent/client_tools.h"

#include <cstdint>
#include <string>

#include "agent/agent_state.h"
#include "agent/host_bridge.h"
#include "common/json_policy.h"
#include "common/safe_id.h"
#include "common/text.h"
#include "harness/commands.h"

namespace client_tools {
namespace {

using framework::AppHandle;
using framework::arg;
using framework::CommandCall;
using harness_host::HarnessHost;

harness_sidecar::HarnessManager& manager(const AppHandle& app) {
  return *harness::state(app).manager;
}

// Returns whatever the manager's with_host gives for the callback, so the same helper serves
// callbacks that yield JSON, a status or a plain bool.
template <class Work>
auto with_host(const AppHandle& app, Work work) {
  return manager(app).with_host(work);
}

// Turns a successful send into the null answer the commands give; a failed send becomes the
// command's error.
Result<Json> sent(const AppHandle& app, Json line) {
  CORVI_TRY_STATUS(manager(app).send(std::move(line)));
  return Json(nullptr);
}

// The arguments every request command carries.
struct RequestArgs {
  std::string session_id;
  std::uint64_t generation = 0;
  std::string request_id;
};

// The first argument that cannot be read fails the whole command. The form of the ids is not
// judged here; handlers that require it call safe_id::valid themselves.
Result<RequestArgs> request_args(const CommandCall& call) {
  CORVI_TRY(session_id, arg<std::string>(call, "sessionId"));
  CORVI_TRY(generation, arg<std::uint64_t>(call, "generation"));
  CORVI_TRY(request_id, arg<std::string>(call, "requestId"));
  return RequestArgs{std::move(session_id), generation, std::move(request_id)};
}

Result<Json> harness_snapshot(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(session_id, arg<std::string>(call, "sessionId"));
  if (!safe_id::valid(session_id)) return fail("Invalid harness session ID");
  // A session the host has no snapshot for is answered with JSON null, not with an error.
  return with_host(app, [&](HarnessHost& host) { return host.snapshot(session_id).value_or(Json()); });
}

Result<Json> harness_claim_client_tool(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(request, request_args(call));
  CORVI_TRY(instance, arg<std::string>(call, "clientInstanceId"));
  if (!safe_id::valid(request.session_id) || !safe_id::valid(request.request_id) || !safe_id::valid(instance))
    return fail("Invalid harness client request");
  return with_host(app, [&](HarnessHost& host) {
    return host.claim(request.session_id, request.generation, request.request_id, instance);
  });
}

Result<Json> harness_begin_client_tool(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(request, request_args(call));
  CORVI_TRY(claim_epoch, arg<std::uint64_t>(call, "claimEpoch"));
  CORVI_TRY_STATUS(with_host(app, [&](HarnessHost& host) {
    return host.committing(request.session_id, request.generation, request.request_id, claim_epoch);
  }));
  return Json(nullptr);
}

Result<Json> harness_client_tool_progress(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(request, request_args(call));
  CORVI_TRY(claim_epoch, arg<std::uint64_t>(call, "claimEpoch"));
  CORVI_TRY(event, arg<Json>(call, "event"));
  // The host has to accept the progress first, and the record it returns, not the raw event, is
  // what gets emitted. The emit runs after with_host has returned, and its failure also fails the
  // command.
  CORVI_TRY(record, with_host(app, [&](HarnessHost& host) {
              return host.progress(request.session_id, request.generation, request.request_id, claim_epoch,
                                   event);
            }));
  CORVI_TRY_STATUS(host_bridge::emit_harness_event(app, record));
  return Json(nullptr);
}

Result<Json> harness_approval_presentation(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(request, request_args(call));
  CORVI_TRY(claim_epoch, arg<std::uint64_t>(call, "claimEpoch"));
  CORVI_TRY(presentation, arg<Json>(call, "presentation"));
  // Only the host's verdict matters here: a refusal becomes the command's error, and acceptance is
  // answered with null.
  CORVI_TRY_STATUS(with_host(app, [&](HarnessHost& host) {
    return host.approval_presentation(request.session_id, request.generation, request.request_id, claim_epoch,
                                      presentation);
  }));
  return Json(nullptr);
}

// The interface's rasterised references, for the media job that waits for them.
// Whether anything still waits is checked first, so a late answer leaves the
// request as it was.
Result<Json> deliver_rasterization(const AppHandle& app, const RequestArgs& request,
                                   std::uint64_t claim_epoch, Json output) {
  agent::Waiters& waiters = agent::state(app).rasterization_waiters;
  const agent::Waiters::Key key(request.session_id, request.request_id);
  // Taking the sender out of the map makes this call its sole owner. If two answers for one
  // request race, the second finds no entry and fails before it reaches the host.
  std::optional<oneshot::Sender<Json>> waiter = waiters.take(key);
  if (!waiter) return fail("Rasterization no longer pending");
  const Status accepted = with_host(app, [&](HarnessHost& host) {
    return host.rasterized(request.session_id, request.generation, request.request_id, claim_epoch);
  });
  if (!accepted) {
    // The host refused this answer, for instance over its claim epoch, so the sender goes back and
    // the job can still be answered by a later call. Without this the sender would be destroyed on
    // return and the wait would end.
    waiters.restore(key, std::move(*waiter));
    return fail(accepted.error());
  }
  // Sent only once the host has accepted, so the waiting job never receives output from a refused
  // call.
  waiter->send(std::move(output));
  return Json(nullptr);
}

Result<Json> harness_client_tool_result(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(request, request_args(call));
  CORVI_TRY(claim_epoch, arg<std::uint64_t>(call, "claimEpoch"));
  CORVI_TRY(phase, arg<std::string>(call, "phase"));
  CORVI_TRY(output, arg<Json>(call, "output"));
  if (!safe_id::valid(request.request_id) || !safe_id::valid(request.session_id))
    return fail("Invalid client tool request");
  // This phase is handled before the host mode test because its output goes to a job waiting in
  // this process, whichever mode the session is in.
  if (phase == "rasterize_image_references")
    return deliver_rasterization(app, request, claim_epoch, std::move(output));

  // In host mode the host checks the phase and output and builds the line to send. The line is
  // sent after with_host has returned, not from inside the callback.
  if (with_host(app, [&](const HarnessHost& host) { return host.host_mode(request.session_id); })) {
    CORVI_TRY(line, with_host(app, [&](HarnessHost& host) {
                return host.client_result(request.session_id, request.generation, request.request_id,
                                          claim_epoch, phase, std::move(output));
              }));
    return sent(app, std::move(line));
  }
  // Outside host mode the only phase accepted is a plain text answer, and the line is built here.
  if (phase != "answer") return fail("Unsupported client tool phase");
  const std::string* answer = json_policy::text(json_policy::member_or_null(output, "answer"));
  // Trimming serves only to refuse blank answers. The text is forwarded as given, so " yes " keeps
  // its spaces while "   " is an error.
  if (answer == nullptr || text::trim(*answer).empty()) return fail("Invalid client tool answer");
  return sent(app, Json{{"type", "answer"},
                        {"sessionId", request.session_id},
                        {"generation", request.generation},
                        {"requestId", request.request_id},
                        {"claimEpoch", claim_epoch},
                        {"answer", *answer}});
}

// No claimEpoch is read, so abandoning identifies the request by session, generation and request
// id alone.
Result<Json> harness_abandon_client_tool(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(request, request_args(call));
  CORVI_TRY(line, with_host(app, [&](HarnessHost& host) {
              return host.abandon_client(request.session_id, request.generation, request.request_id);
            }));
  return sent(app, std::move(line));
}

}  // namespace

// The two commands that can send a line through the manager are registered as Blocking; the
// others, which never call sent, are Sync. A handler that starts sending should have its mode
// reconsidered.
Status register_commands(CommandTable& table) {
  return table.add({
      {"harness_snapshot", CommandMode::Sync, harness_snapshot},
      {"harness_claim_client_tool", CommandMode::Sync, harness_claim_client_tool},
      {"harness_begin_client_tool", CommandMode::Sync, harness_begin_client_tool},
      {"harness_client_tool_progress", CommandMode::Sync, harness_client_tool_progress},
      {"harness_approval_presentation", CommandMode::Sync, harness_approval_presentation},
      {"harness_client_tool_result", CommandMode::Blocking, harness_client_tool_result},
      {"harness_abandon_client_tool", CommandMode::Blocking, harness_abandon_client_tool},
  });
}

}  // namespace client_tools
