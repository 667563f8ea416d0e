/*
 * Answers one media tool request from start to end. execute registers it with its run, works out
 * the time left and passes run_tool to bounded, which runs it on the calling thread while a timer
 * may cancel the shared token. run_tool either asks the backend for a prompt or prepares a job and
 * hands it to the configured job loop. What the work records in MediaTracking outlives a failure,
 * so execute can still name the kind and job in its answer.
 */
#include "agent/server_media.h"

#include <atomic>
#include <memory>

#include "agent/agent_state.h"
#include "agent/host_bridge.h"
#include "agent/host_executor.h"
#include "agent/native_io.h"
#include "agent/session_backend.h"
#include "agent/session_project.h"
#include "common/json_policy.h"
#include "common/run_registry.h"
#include "harness/harness_host.h"

namespace harness_media {
namespace {

using json_policy::member_or_null;
using json_policy::text;

// The billing turn comes from the event's payload, the other fields from the session context. An
// installation id that is missing or not text becomes an empty string, while the other fields pass
// through as null and are left to from_json to judge.
Result<backend_client::BackendCommandConfig> settings(const Json& event, const Json& context) {
  Json fields = {{"baseUrl", member_or_null(context, "serverUrl")},
                 {"installationId", text(member_or_null(context, "installationId"))
                                        ? member_or_null(context, "installationId")
                                        : Json("")},
                 {"modelId", member_or_null(context, "model")},
                 {"authorizationToken", member_or_null(context, "sessionToken")},
                 {"billingTurnId", member_or_null(member_or_null(event, "payload"), "billingTurnId")}};
  return backend_client::BackendCommandConfig::from_json(fields);
}

Status progress(const framework::AppHandle& app, const Json& event, Json update) {
  return host_bridge::media_update(app, event, update);
}

// What `bounded` runs for one tool.
Result<Json> run_tool(const framework::AppHandle& app, const Json& event, const Json& context,
                      const std::string& tool, const std::shared_ptr<agent::MediaTracking>& tracking,
                      const CancelToken& token) {
  if (token.is_cancelled()) return failure("cancelled", Json());
  CORVI_TRY(config, settings(event, context));
  const Json& arguments = member_or_null(member_or_null(event, "payload"), "arguments");
  Json request = member_or_null(arguments, "request");
  const agent::MediaSteps& steps = agent::state(app).neighbours.media;

  if (tool == "design_image_prompt") {
    // Set before the call, so that a failure is answered with this kind. The task below captures
    // copies, not references, because it may still be running after this function has given up on
    // it.
    tracking->set("kind", "backend");
    // Abandoned, like the job steps, when the run is cancelled or its time is up.
    CORVI_TRY(
        answer, run_abandonable(token, [app, event, config, request, design = steps.design_prompt, token] {
          return harness_execution::backend_request(
              app, event, config,
              [&](const backend_client::BackendCommandConfig& current) { return design(current, request); },
              &token);
        }));
    scrub_urls(answer);
    return Json{{"hostMedia", {{"result", std::move(answer)}}}};
  }

  // Anything but an array, including a missing member, is reported as an empty list.
  const Json& ids = member_or_null(request, "referenceAttachmentIds");
  CORVI_TRY_STATUS(progress(app, event,
                            Json{{"phase", "preparing"},
                                 {"attachmentIds", ids.is_array() ? ids : Json::array()},
                                 {"progress", 0.0}}));
  // This can block on a runtime call when the project cache has no current value; the "preparing"
  // phase has already been reported by then. The folder may be none, and staging receives it as
  // such.
  CORVI_TRY(folder, harness_execution::project_directory(app, event));
  if (tool == "generate_image") {
    // Staging takes the request over and returns the one to send, so the moved-from value must be
    // replaced before the job is built.
    CORVI_TRY(staged, steps.stage_references(app, event, config, folder, std::move(request), token));
    request = std::move(staged);
  }
  if (tool != "generate_image" && tool != "generate_3d") return fail("Invalid server tool");
  tracking->set("kind", "backend");
  CORVI_TRY_STATUS(progress(app, event, Json{{"phase", "creating"}, {"progress", 0.0}}));
  const bool three_d = tool == "generate_3d";
  // The job gets its own limit, 720 seconds for 3D and 360 for an image, but it also carries the
  // token that bounded cancels at the request's deadline, so the shorter of the two ends it.
  return steps.job_loop(agent::MediaJob{.app = app,
                                        .event = event,
                                        .settings = std::move(config),
                                        .request = std::move(request),
                                        .tracking = tracking,
                                        .token = token,
                                        .three_d = three_d,
                                        .limit = std::chrono::seconds(three_d ? 720 : 360)});
}

}  // namespace

// Both subtractions are unsigned and therefore guarded against wrapping. With a deadline of 10000,
// a now of 7000 and a margin of 500 the result is 2500; with a deadline of 7300 the remaining 300
// is below the margin and the result is 0. A missing or unusable deadline also gives 0, which
// bounded answers as "timeout" without running anything. The margin must not be negative, since
// the cast would make it huge.
std::chrono::milliseconds time_left(const Json& deadline_at, std::uint64_t now_ms,
                                    std::chrono::milliseconds margin) {
  const auto deadline = json_policy::count(deadline_at);
  if (!deadline) return std::chrono::milliseconds(0);
  const std::uint64_t remaining = *deadline > now_ms ? *deadline - now_ms : 0;
  const auto early = static_cast<std::uint64_t>(margin.count());
  return std::chrono::milliseconds(remaining > early ? remaining - early : 0);
}

Result<Json> bounded(const CancelToken& token, std::chrono::milliseconds left, const Execution& execution,
                     const Timer& timer) {
  if (token.is_cancelled()) return failure("cancelled", Json());
  if (left.count() <= 0) {
    token.cancel();
    return failure("timeout", Json());
  }
  // Shared with the timer task, which can fire after bounded has returned and its locals are gone.
  struct Race {
    std::atomic<bool> finished{false};
    std::atomic<bool> deadline{false};
  };
  const auto race = std::make_shared<Race>();
  const auto deadline_at = std::chrono::steady_clock::now() + left;
  timer(left, [race, token] {
    // A timer firing after the execution ended must not cancel the token, and one firing after a
    // cancellation must not turn it into a timeout.
    if (race->finished.load() || token.is_cancelled()) return;
    // Stored before the cancel: whoever wakes from the cancelled token then finds the flag set,
    // and the outcome reads as "timeout" instead of "cancelled".
    race->deadline.store(true);
    token.cancel();
  });
  Result<Json> answer = execution(token);
  race->finished.store(true);
  // The clock is checked too, because the timer may run late. An answer that arrives past the
  // deadline is dropped even if it succeeded.
  const bool deadline = race->deadline.load() || std::chrono::steady_clock::now() >= deadline_at;
  if (token.is_cancelled() && !race->deadline.load()) return failure("cancelled", Json());
  if (deadline) {
    token.cancel();
    return failure("timeout", Json());
  }
  return answer;
}

Result<Json> execute(const framework::AppHandle& app, const Json& event, const Json& context) {
  CORVI_TRY(request, harness_execution::runtime_request(event));
  // The guard stays alive until the function returns, and its token is the one that bounded, the
  // timer and the tool all watch.
  const run_registry::RunTaskGuard guard = run_registry::RUN_REGISTRY().register_tool(
      request.local_run_id, run_registry::RunTaskKind::CoreTool, std::nullopt);
  const auto left = time_left(member_or_null(member_or_null(event, "payload"), "deadlineAt"),
                              harness_host::now_ms(), agent::state(app).config.media_deadline_margin);
  const auto tracking = std::make_shared<agent::MediaTracking>();
  const Timer timer = [app](std::chrono::milliseconds delay, std::function<void()> task) {
    app.run_on_main_thread_after(delay, std::move(task));
  };
  Result<Json> outcome = bounded(
      guard.token(), left,
      [&](const CancelToken& token) {
        return run_tool(app, event, context, request.tool_name, tracking, token);
      },
      timer);
  // Reached on success, failure, cancellation and timeout alike; a request that could not be built
  // has already returned above.
  host_bridge::media_finished(app, event);

  const Json tracked = tracking->copy();
  // From here a failure is an ordinary answer, not an error: its text goes through
  // safe_backend_error and sits beside the tracked kind.
  Json answer =
      outcome ? std::move(*outcome)
              : Json{{"hostMedia",
                      {{"kind", tracked["kind"]}, {"backendError", safe_backend_error(outcome.error())}}}};
  if (!answer.is_object()) answer = Json::object();
  Json& host_media = answer["hostMedia"];
  if (!host_media.is_object()) host_media = Json::object();
  // The job's own id wins; the tracked one fills the gap, for example when a job timed out after
  // its id was recorded.
  if (member_or_null(host_media, "jobId").is_null()) host_media["jobId"] = tracked["jobId"];
  return answer;
}

}  // namespace harness_media
