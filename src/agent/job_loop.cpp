/*
 * Drives one media job from creation through polling and download to a result the agent can read.
 * The loop keeps one snapshot, the server's latest answer, which decides whether to poll again,
 * stop or download. Each stage is reported through io.update, whose error ends the job at once. A
 * cancelled, late or failed job comes back as a value built by failure, while malformed answers
 * and backend errors come back as an error text.
 */
#include "agent/job_loop.h"

#include "agent/media_failure.h"
#include "files/path_safety.h"

namespace harness_media {
namespace {

// Every status but "queued" shows as "generating", even a final one, because the loop reports a
// snapshot before it checks whether the job has ended.
Json polling(const std::string& job_id, const Json& snapshot) {
  const Json& progress = member(snapshot, "progress");
  return Json{{"phase", "polling"},
              {"jobId", job_id},
              {"progress", progress.is_number() ? progress.get<double>() : 0.0},
              {"uiPhase", member(snapshot, "status") == "queued" ? "queued" : "generating"}};
}

// A step run to its end or to `deadline`; none when it did not finish.
std::optional<Result<Json>> run_step(JobIo& io, const char* step, Json input,
                                     Clock::time_point deadline = Clock::time_point::max()) {
  return io.request(step, std::move(input))->run(deadline);
}

}  // namespace

// With the default times a hint of 500 gives 1500 ms and no hint gives 2000. A hint of 20000 stays
// for an image but becomes 8000 for a 3D job, since the cap comes last. A negative or fractional
// hint counts as none.
std::chrono::milliseconds poll_wait(const Json& snapshot, bool three_d, const PollTimes& times) {
  const Json& hint = member(snapshot, "pollAfterMs");
  std::chrono::milliseconds wait = times.unhinted;
  if (hint.is_number_integer() && (hint.is_number_unsigned() || hint.get<std::int64_t>() >= 0)) {
    // A day at most, so no later sum can overflow.
    const std::uint64_t hinted = std::min<std::uint64_t>(hint.get<std::uint64_t>(), 86'400'000);
    wait = std::max(std::chrono::milliseconds(hinted), times.least);
  }
  return three_d ? std::min(wait, times.three_d_most) : wait;
}

Result<Json> job_loop(JobIo& io, std::chrono::milliseconds limit, bool three_d, const Pacing& pacing) {
  auto created = run_step(io, "create", Json());
  if (!created) return failure("cancelled", Json());
  CORVI_TRY(snapshot, std::move(*created));
  const Json& id = member(snapshot, "id");
  if (!id.is_string()) return fail("Missing media job ID");
  // The job id as the segment check answers it: trimmed.
  CORVI_TRY(job_id, path_safety::validated_path_segment(id.get<std::string>(), "jobId"));
  // The limit starts once the job exists and bounds the pauses and polls, not the download.
  const Clock::time_point deadline = pacing.clock->now() + limit;

  while (true) {
    if (!snapshot.is_object()) return fail("Invalid media job answer");
    CORVI_TRY_STATUS(io.update(polling(job_id, snapshot)));
    const Json& status = member(snapshot, "status");
    if (status != "queued" && status != "running") break;
    const Clock::time_point now = pacing.clock->now();
    if (now >= deadline) return failure("timeout", snapshot);
    const Clock::time_point wake = now + poll_wait(snapshot, three_d, pacing.poll);
    // The pause is cut at the deadline: with 1 s left and a wait of 2 s it lasts 1 s, and the next
    // check ends the job without another poll.
    if (!pacing.pause(std::min(wake, deadline))) return failure("cancelled", snapshot);
    if (wake >= deadline) return failure("timeout", snapshot);
    auto polled = run_step(io, "poll", Json{{"id", job_id}}, deadline);
    if (!polled) return failure("timeout", snapshot);
    CORVI_TRY(next, std::move(*polled));
    // A null answer is a snapshot that says nothing but the job id.
    if (next.is_null()) next = Json::object();
    if (!next.is_object()) return fail("Invalid media job answer");
    next["id"] = job_id;
    snapshot = std::move(next);
  }
  // A missing status also leaves the loop, so a null poll answer ends here as a failed job.
  if (member(snapshot, "status") != "succeeded") return failure("job", snapshot);

  CORVI_TRY_STATUS(io.update(
      Json{{"phase", "downloading"}, {"jobId", job_id}, {"progress", 0.95}, {"uiPhase", "downloading"}}));
  auto downloaded = run_step(io, "download", snapshot);
  if (!downloaded) return failure("cancelled", snapshot);
  CORVI_TRY(result, std::move(*downloaded));
  if (result.is_null()) result = Json::object();
  if (!result.is_object()) return fail("Invalid media job answer");
  // For an image these three replace whatever the download gave, with null where the snapshot has
  // none.
  if (!three_d) {
    const Json& facts = member(snapshot, "result");
    for (const char* key : {"source", "reuse", "creditsSaved"})
      result[key] = member(facts, key);
  }
  result.erase("url");
  scrub_urls(result);
  const Json& attachment = member(result, "attachmentId");
  CORVI_TRY_STATUS(
      io.update(Json{{"phase", "completed"},
                     {"jobId", job_id},
                     {"attachmentIds", attachment.is_string() ? Json::array({attachment}) : Json::array()},
                     {"progress", 1.0},
                     {"uiPhase", "downloading"}}));
  return Json{{"hostMedia", {{"jobId", job_id}, {"result", std::move(result)}}}};
}

}  // namespace harness_media
