#pragma once
// A composer attachment handed to Corvi-Server straight to its object store:
// presign (name, type, size, digest), stream the file to the presigned
// address with a progress event per chunk, then complete. A server without
// presigned uploads answers {"ok": false, "presignSupported": false}.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "backend/backend_client.h"
#include "common/cancel_token.h"
#include "common/http.h"
#include "common/json_policy.h"
#include "common/result.h"
#include "framework/app.h"
#include "media/presign_answer.h"

namespace attachment_upload {

struct UploadLimits {
  std::chrono::milliseconds connect{5'000};
  // The transfer, from connecting until its answer is complete.
  std::chrono::milliseconds total{90'000};
  std::size_t chunk_bytes = 131'072;
};

struct BackendAttachmentDirectUploadRequest {
  std::string local_path;
  std::string filename;
  std::optional<std::string> mime_type;
  std::optional<std::string> purpose;
  std::optional<std::string> kind;

  static Result<BackendAttachmentDirectUploadRequest> from_json(const Json& value);
};

Json attachment_presign_request_body(const BackendAttachmentDirectUploadRequest& request,
                                     const std::string& file_name,
                                     const std::optional<std::string>& mime_type, std::uint64_t size,
                                     const std::string& sha256);
Json attachment_complete_request_body(std::uint64_t size, const std::string& sha256,
                                      const std::optional<std::string>& mime_type);

// The whole exchange. Blocks. Once `cancel` fires the transfer ends and
// nothing further is sent: the answer is "attachment upload cancelled".
Result<Json> backend_upload_attachment_direct(const framework::AppHandle& app,
                                              const backend_client::BackendCommandConfig& config,
                                              const BackendAttachmentDirectUploadRequest& request,
                                              const UploadLimits& limits = {},
                                              const CancelToken* cancel = nullptr);

}  // namespace attachment_upload
