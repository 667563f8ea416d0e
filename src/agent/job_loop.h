#pragma once
// The agent's image or 3D job: create it, poll it at the pace the server
// suggests until it ends or runs out of time, have the result downloaded and
// report each stage. The loop only speaks through JobIo, so the steps and the
// progress can be scripted.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/json_policy.h"
#include "common/result.h"

namespace harness_media {

// One backend step, which does nothing until it is run.
class JobStep {
 public:
  virtual ~JobStep() = default;
  // The step's answer, or none when `deadline` passed or the call was
  // abandoned first (the step is then left behind, unfinished).
  virtual std::optional<Result<Json>> run(Clock::time_point deadline) = 0;
};

class JobIo {
 public:
  virtual ~JobIo() = default;
  // "create" (input null), "poll" ({"id"}) or "download" (the last snapshot).
  virtual std::unique_ptr<JobStep> request(std::string step, Json input) = 0;
  // Reports one progress object.
  virtual Status update(Json progress) = 0;
};

// The pause between polls: the server's "pollAfterMs" hint, never below
// `least`; `unhinted` without a usable hint; at most `three_d_most` for a 3D job.
struct PollTimes {
  std::chrono::milliseconds least{1500};
  std::chrono::milliseconds unhinted{2000};
  std::chrono::milliseconds three_d_most{8000};
};

// The loop's clock, its pause between polls and how long that pause lasts.
struct Pacing {
  const Clock* clock = &Clock::steady();
  // Waits until `until` on the clock; false when the call was abandoned first.
  std::function<bool(Clock::time_point until)> pause;
  PollTimes poll;
};

// The pause before the next poll of `snapshot`.
std::chrono::milliseconds poll_wait(const Json& snapshot, bool three_d, const PollTimes& times = {});

// {"hostMedia": {"jobId", "result"}}, a failure of kind "timeout" or "job",
// or an error text.
Result<Json> job_loop(JobIo& io, std::chrono::milliseconds limit, bool three_d, const Pacing& pacing);

}  // namespace harness_media
