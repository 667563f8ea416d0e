#pragma once
// The production JobIo of one agent media call: each step reaches
// Corvi-Server with the session's current sign-in (one renewal on a 401),
// runs on the blocking pool and is left behind when the call is cancelled or
// runs out of time. What the call needs of the harness side comes in as
// HostCalls, bound to the call's application and event by agent::start.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/job_loop.h"
#include "backend/backend_client.h"
#include "common/cancel_token.h"
#include "common/clock.h"
#include "common/json_policy.h"
#include "common/result.h"
#include "framework/app.h"

namespace harness_media {

using BackendCall = std::function<Result<Json>(const backend_client::BackendCommandConfig&)>;

struct HostCalls {
  // The call with the session's token, renewed at most once on a 401; once
  // the token fires nothing more is sent and a renewal's wait ends.
  std::function<Result<Json>(backend_client::BackendCommandConfig, const BackendCall&, const CancelToken&)>
      backend_request;
  // Records and shows one progress object of the media request.
  std::function<Status(const Json& progress)> media_update;
  // Notes the job id the call now follows.
  std::function<void(const std::string& job_id)> track_job;
  // The session's project folder; the runtime is asked when none is cached.
  std::function<Result<std::optional<std::string>>()> project_directory;
  // Makes the next project_directory ask the runtime again.
  std::function<void()> invalidate_project;
  // The interface's drawing of an SVG reference; the wait watches the token.
  std::function<Result<Json>(const Json& payload, const CancelToken&)> rasterize;
};

// `work` on the blocking pool, waited for until the token fires; an abandoned
// wait is "Media request cancelled". The work must own what it uses.
Result<Json> run_abandonable(const CancelToken& token, std::function<Result<Json>()> work);

// The loop's pause on the steady clock, ended early by the token, with the
// poll times `poll`.
Pacing steady_pacing(const CancelToken& token, const PollTimes& poll);

struct MediaCall {
  framework::AppHandle app;
  Json event;
  backend_client::BackendCommandConfig settings;
  Json request;
  HostCalls host;
  CancelToken token;
  bool three_d = false;
};

class NativeIo final : public JobIo {
 public:
  explicit NativeIo(MediaCall call) : call_(std::make_shared<const MediaCall>(std::move(call))) {}
  std::unique_ptr<JobStep> request(std::string step, Json input) override;
  Status update(Json progress) override;

  // The step itself, run to its end on this thread or until `token` (the
  // run's, or the step's own) fires. Blocks.
  static Result<Json> perform(const MediaCall& call, const std::string& step, const Json& input,
                              const CancelToken& token);

 private:
  std::shared_ptr<const MediaCall> call_;
};

}  // namespace harness_media
