#pragma once
// Image generation on Corvi-Server: the job request and its checks, the
// prompt design, job reads, reuse rejection, and the download of a finished
// picture into the current project's assets. The interface's commands and
// the agent's media steps share these functions.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/backend_client.h"
#include "backend/media_download.h"
#include "common/cancel_token.h"
#include "common/json_policy.h"
#include "common/result.h"
#include "framework/app.h"

namespace image_jobs {

using backend_client::BackendCommandConfig;

struct ImageReuseOptions {
  std::optional<bool> allow;
  std::optional<bool> fresh;
  std::optional<std::vector<std::string>> exclude_item_ids;

  static Result<ImageReuseOptions> from_json(const Json& value);
  // Only the members present.
  Json to_json() const;
};

struct BackendCreateImageJobRequest {
  std::string prompt;
  std::string client_job_id;
  std::optional<std::string> model;
  std::optional<Json> size;
  std::optional<std::string> quality;
  std::optional<std::string> background;
  std::optional<bool> transparent;
  std::optional<std::string> mode;
  std::optional<std::string> mode_reason;
  std::vector<std::string> reference_attachment_ids;
  std::optional<std::string> purpose;
  std::optional<std::string> prompt_element_id;
  std::optional<std::uint8_t> num_images;
  std::optional<ImageReuseOptions> reuse;

  static Result<BackendCreateImageJobRequest> from_json(const Json& value);
};

// The first failed check as an "invalid_configuration" error.
Status check_image_job_request(const BackendCreateImageJobRequest& request);
// The body of POST /api/images/jobs for a request that passed the checks.
Json image_job_request_body(const BackendCreateImageJobRequest& request);

struct BackendDesignImagePromptRequest {
  std::string brief;
  std::optional<std::string> purpose;
  std::optional<std::string> background;
  std::vector<std::string> reference_attachment_ids;
  std::optional<std::string> element_hint;
  std::optional<Json> size;

  static Result<BackendDesignImagePromptRequest> from_json(const Json& value);
};

struct BackendDownloadImageJobResultRequest {
  std::optional<std::string> job_id;
  std::optional<std::string> url;
  std::optional<std::string> image_id;
  std::optional<std::string> attachment_id;

  static Result<BackendDownloadImageJobResultRequest> from_json(const Json& value);
};

// Interface: the open project is refreshed first and the picture fetched with
// redirects followed. Agent: no refresh, download_bytes, and the run's token
// read just before the write.
enum class DownloadMode { Interface, Agent };

inline constexpr std::size_t kImageCap = 26'214'400;

Result<Json> backend_design_image_prompt(const BackendCommandConfig& config,
                                         const BackendDesignImagePromptRequest& request);
Result<Json> backend_create_image_job(const BackendCommandConfig& config,
                                      const BackendCreateImageJobRequest& request);
Result<Json> backend_get_image_job(const BackendCommandConfig& config, const std::string& job_id);
Result<Json> backend_reject_image_reuse(const BackendCommandConfig& config, const std::string& item_id,
                                        const std::string& client_job_id);

// Fetches the picture, checks it is one, and stores it as assets/<name>.png.
// Blocks.
Result<Json> download_image_job_result(const framework::AppHandle& app, const BackendCommandConfig& config,
                                       const BackendDownloadImageJobResultRequest& request,
                                       const std::optional<CancelToken>& cancel, DownloadMode mode,
                                       const media_download::DownloadLimits& limits = {});

// "image-" and 16 hex digits of the id's SHA-256: the file name of an id that
// is not a safe path segment, stable per id.
std::string fallback_image_name(std::string_view image_id);

}  // namespace image_jobs
