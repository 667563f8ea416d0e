#pragma once
// 3D models on Corvi-Server: job creation and reads, and the download of a
// finished model, checked against its SHA-256 and as a GLB whose scene can be
// walked (faces and bounds from the JSON chunk alone), into the current
// project's assets.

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
#include "media/image_jobs.h"
#include "media/three_d_glb.h"

namespace three_d {

using backend_client::BackendCommandConfig;
using image_jobs::DownloadMode;

struct CreateRequest {
  std::string client_job_id;
  std::optional<std::string> prompt;
  std::optional<std::string> image_attachment_id;
  std::optional<std::uint32_t> max_faces;
  std::optional<bool> textured;
  std::optional<std::string> purpose;

  static Result<CreateRequest> from_json(const Json& value);
  Json body() const;
};

inline constexpr std::size_t kModelCap = 104'857'600;

Result<Json> backend_create_3d_job(const BackendCommandConfig& config, const CreateRequest& request);
Result<Json> backend_get_3d_job(const BackendCommandConfig& config, const std::string& job_id);

// Fetches, checks and stores assets/<jobId>.glb. Blocks.
Result<Json> download_job_result(const framework::AppHandle& app, const BackendCommandConfig& config,
                                 const std::string& job_id, DownloadMode mode,
                                 const std::optional<CancelToken>& cancel,
                                 const media_download::DownloadLimits& limits = {});

}  // namespace three_d
