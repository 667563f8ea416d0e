/*
 * Carries out the steps of a media job against the backend for the job loop. NativeIo::request
 * wraps a step in a NativeStep, whose run sends NativeIo::perform to the blocking pool; perform
 * goes through the host's backend_request to backend_step, which picks the image or 3D command.
 * The MediaCall is shared and constant, so a step left behind can still use it. Progress takes a
 * shorter path, straight to the host calls.
 */
#include "agent/native_io.h"

#include "agent/media_failure.h"
#include "common/blocking.h"
#include "media/image_jobs.h"
#include "media/three_d.h"

namespace harness_media {
namespace {

using backend_client::BackendCommandConfig;

// The loop names the job "id" while the commands expect "jobId", so the value is renamed and then
// read as a required string.
Result<std::string> job_id_of(const Json& input) {
  const Json request{{"jobId", member(input, "id")}};
  CORVI_TRY(record, json_policy::Record::open(request, "struct BackendGetImageJobRequest"));
  return record.required<std::string>("jobId");
}

// The image record's facts fill what the download left open; the job's
// client id is always the tool request's own.
void complete_image_result(Json& result, const Json& image, const Json& snapshot, const Json& tool_request) {
  // Only null or absent members are filled: a width the download reported stays, even if the image
  // record differs.
  for (const char* key : {"width", "height", "quality", "hasAlpha"}) {
    if (member(result, key).is_null()) result[key] = member(image, key);
  }
  // The loop above has already created this member if it was absent, so the result never leaves
  // here with a null "hasAlpha".
  if (result["hasAlpha"].is_null()) result["hasAlpha"] = false;
  result["clientJobId"] = member(tool_request, "clientJobId");
  if (member(result, "credits").is_null())
    result["credits"] = member(member(member(snapshot, "result"), "usage"), "credits");
}

Result<Json> download_image(const MediaCall& call, const Json& snapshot, const BackendCommandConfig& settings,
                            const CancelToken& token) {
  const Json& images = member(member(snapshot, "result"), "images");
  // Only the first image is downloaded. Without one this is null, and each field taken from it
  // below is null too.
  const Json image = images.is_array() && !images.empty() ? images.front() : Json();
  CORVI_TRY(request, image_jobs::BackendDownloadImageJobResultRequest::from_json(
                         Json{{"jobId", member(snapshot, "id")},
                              {"url", member(image, "url")},
                              {"imageId", member(image, "id")},
                              {"attachmentId", member(image, "attachmentId")}}));
  CORVI_TRY(result, image_jobs::download_image_job_result(call.app, settings, request, token,
                                                          image_jobs::DownloadMode::Agent));
  if (!result.is_object()) return result;
  complete_image_result(result, image, snapshot, call.request);
  return result;
}

// "create" ignores `input` and sends the tool request. "poll" needs only the job id, as does a 3D
// download, while an image download reads the whole snapshot for the image's address and ids.
Result<Json> backend_step(const MediaCall& call, const std::string& step, const Json& input,
                          const BackendCommandConfig& settings, const CancelToken& token) {
  if (step == "create") {
    if (call.three_d) {
      CORVI_TRY(request, three_d::CreateRequest::from_json(call.request));
      return three_d::backend_create_3d_job(settings, request);
    }
    CORVI_TRY(request, image_jobs::BackendCreateImageJobRequest::from_json(call.request));
    return image_jobs::backend_create_image_job(settings, request);
  }
  if (step == "poll") {
    CORVI_TRY(job_id, job_id_of(input));
    return call.three_d ? three_d::backend_get_3d_job(settings, job_id)
                        : image_jobs::backend_get_image_job(settings, job_id);
  }
  if (step == "download") {
    if (!call.three_d) return download_image(call, input, settings, token);
    CORVI_TRY(job_id, job_id_of(input));
    return three_d::download_job_result(call.app, settings, job_id, image_jobs::DownloadMode::Agent, token);
  }
  return fail("Invalid media action");
}

class NativeStep final : public JobStep {
 public:
  NativeStep(std::shared_ptr<const MediaCall> call, std::string step, Json input)
      : call_(std::move(call)), step_(std::move(step)), input_(std::move(input)) {}

  std::optional<Result<Json>> run(Clock::time_point deadline) override {
    // Cancelled before the start is an error text; cancelled during the wait is none, which the
    // loop reports as its own kind of failure.
    if (call_->token.is_cancelled()) return Result<Json>(fail("Media request cancelled"));
    // The run's token, also fired when the step is abandoned at its deadline:
    // the step left behind sends nothing further.
    const CancelToken token = call_->token.child();
    // The leading :: matters: it selects the general function with a deadline, not this
    // namespace's wrapper of the same name.
    auto answer = ::run_abandonable([call = call_, step = step_, input = input_,
                                     token] { return NativeIo::perform(*call, step, input, token); },
                                    deadline, &token);
    // Only the child is fired, so a step that ran out of time does not cancel the call as a whole.
    if (!answer) token.cancel();
    return answer;
  }

 private:
  std::shared_ptr<const MediaCall> call_;
  std::string step_;
  Json input_;
};

}  // namespace

// There is no deadline here, so a missing answer can only mean that the token fired.
Result<Json> run_abandonable(const CancelToken& token, std::function<Result<Json>()> work) {
  auto answer = ::run_abandonable(std::move(work), Clock::time_point::max(), &token);
  if (!answer) return fail("Media request cancelled");
  return std::move(*answer);
}

// wait_until answers true when the token fired, the reverse of what `pause` promises, hence the
// negation.
Pacing steady_pacing(const CancelToken& token, const PollTimes& poll) {
  return Pacing{.clock = &Clock::steady(),
                .pause = [token](Clock::time_point until) { return !token.wait_until(until); },
                .poll = poll};
}

std::unique_ptr<JobStep> NativeIo::request(std::string step, Json input) {
  return std::make_unique<NativeStep>(call_, std::move(step), std::move(input));
}

// The job id is noted before the progress goes out, so the host already follows the job when the
// update is shown.
Status NativeIo::update(Json progress) {
  if (const Json& job_id = member(progress, "jobId"); job_id.is_string())
    call_->host.track_job(job_id.get<std::string>());
  return call_->host.media_update(progress);
}

Result<Json> NativeIo::perform(const MediaCall& call, const std::string& step, const Json& input,
                               const CancelToken& token) {
  // The token may have fired while the work was still queued in the pool; then nothing is sent.
  if (token.is_cancelled()) return fail("Media request cancelled");
  // The folder itself is not used here; the call is made for its error, which stops a download
  // before any request.
  if (step == "download") CORVI_TRY_STATUS(call.host.project_directory());
  // The step may run a second time after a sign-in renewal, so it takes its settings from the
  // argument and leaves `call` and `input` unchanged.
  return call.host.backend_request(
      call.settings,
      [&](const BackendCommandConfig& settings) { return backend_step(call, step, input, settings, token); },
      token);
}

}  // namespace harness_media
