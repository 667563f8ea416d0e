/*
 * Moves one stored attachment to object storage in three steps: a presign call to the backend, a
 * streamed transfer to the address it answers, and a completion call. The file is hashed before
 * the first request, and the resulting byte count and digest are used in both backend calls, so
 * they describe the same content. Each step depends on the one before, so a failure returns at
 * once and no completion is posted for a rejected transfer. Failures are error strings, while a
 * backend without presigned uploads gives an ordinary JSON answer.
 */
#include "media/attachment_upload.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <span>
#include <tuple>

#include "backend/backend_error.h"
#include "common/blocking.h"
#include "common/text.h"
#include "files/path_safety.h"
#include "files/private_files.h"
#include "storage/attachment_store.h"

namespace attachment_upload {
namespace {

using backend_client::BackendCommandClient;
using backend_error::backend_command_error;

// For answers that arrived but cannot be used: no HTTP status is attached, and the final false
// marks them as not worth retrying.
std::string upload_error(std::string_view code, std::string_view message) {
  return backend_command_error(code, message, std::nullopt, false);
}

// Searches the error text rather than parsing it, so the status matches only as compact JSON, with
// no space after the colon. Either the 501 status or the code word is enough.
bool presign_unsupported(const std::string& failure) {
  return failure.find("\"status\":501") != std::string::npos ||
         failure.find("not_implemented") != std::string::npos;
}

// Timeouts, rate limits and passing server trouble: 503 may be retried, while 403 or 501 may not.
bool retryable_status(long status) {
  return status == 408 || status == 425 || status == 429 || status == 500 || status == 502 || status == 503 ||
         status == 504;
}

}  // namespace

Result<BackendAttachmentDirectUploadRequest> BackendAttachmentDirectUploadRequest::from_json(
    const Json& value) {
  CORVI_TRY(record, json_policy::Record::open(value, "struct BackendAttachmentDirectUploadRequest"));
  BackendAttachmentDirectUploadRequest request;
  CORVI_TRY(local_path, record.required<std::string>("localPath"));
  CORVI_TRY(filename, record.required<std::string>("filename"));
  CORVI_TRY(mime_type, record.optional<std::string>("mimeType"));
  CORVI_TRY(purpose, record.optional<std::string>("purpose"));
  CORVI_TRY(kind, record.optional<std::string>("kind"));
  request.local_path = std::move(local_path);
  request.filename = std::move(filename);
  request.mime_type = std::move(mime_type);
  request.purpose = std::move(purpose);
  request.kind = std::move(kind);
  return request;
}

// Optional values are sent as null rather than left out, so the body has the same six keys for
// every request; only a missing purpose gets a default.
Json attachment_presign_request_body(const BackendAttachmentDirectUploadRequest& request,
                                     const std::string& file_name,
                                     const std::optional<std::string>& mime_type, std::uint64_t size,
                                     const std::string& sha256) {
  return Json{{"filename", file_name},
              {"mimeType", mime_type ? Json(*mime_type) : Json()},
              {"sizeBytes", size},
              {"sha256", sha256},
              {"purpose", request.purpose.value_or("responses_input")},
              {"kind", request.kind ? Json(*request.kind) : Json()}};
}

Json attachment_complete_request_body(std::uint64_t size, const std::string& sha256,
                                      const std::optional<std::string>& mime_type) {
  return Json{{"sha256", sha256}, {"sizeBytes", size}, {"mimeType", mime_type ? Json(*mime_type) : Json()}};
}

Result<Json> backend_upload_attachment_direct(const framework::AppHandle& app,
                                              const backend_client::BackendCommandConfig& config,
                                              const BackendAttachmentDirectUploadRequest& request,
                                              const UploadLimits& limits, const CancelToken* cancel) {
  const auto cancelled = [cancel] { return cancel != nullptr && cancel->is_cancelled(); };
  constexpr const char* kCancelled = "attachment upload cancelled";
  // Created before the file is touched, so a bad configuration fails without any hashing.
  CORVI_TRY(client, BackendCommandClient::create(config));
  const std::string file_name = path_safety::sanitize_file_name(request.filename);
  if (file_name.empty()) return fail(backend_error::invalid_configuration("attachment filename is empty"));

  CORVI_TRY(root, attachment_store::attachment_root(app));
  // The requested path has to resolve under the attachment root. A resolver failure keeps its own
  // error; an empty result becomes the not-found message.
  CORVI_TRY(resolved, attachment_store::resolve_attachment_path(root, request.local_path));
  if (!resolved) return fail("attachment was not found in the Corvi attachments folder");
  CORVI_TRY(hash, private_files::hash_file_sha256(*resolved));

  // Blank text and the placeholder "file" count as no type: " image/png " becomes "image/png",
  // while "file" leaves null in both bodies and adds no Content-Type header here.
  std::optional<std::string> mime_type;
  if (request.mime_type) {
    const std::string trimmed(text::trim(*request.mime_type));
    if (!trimmed.empty() && trimmed != "file") mime_type = trimmed;
  }

  // Hashing a large file takes time, so a cancel during it is noticed before the backend hears of
  // the upload.
  if (cancelled()) return fail(kCancelled);
  const auto presigned =
      client.post("/api/attachments/presign",
                  attachment_presign_request_body(request, file_name, mime_type, hash.bytes, hash.hex));
  if (!presigned) {
    // Returned as a success value, so the caller can tell a missing feature from a failed upload;
    // other errors pass through unchanged.
    if (presign_unsupported(presigned.error())) return Json{{"ok", false}, {"presignSupported", false}};
    return fail(presigned.error());
  }
  const PresignAnswer presign = read_presign_answer(*presigned);
  if (!presign.upload_url)
    return fail(upload_error("invalid_response", "presign response has no upload url"));
  // The user's file goes only where it cannot be read on the way.
  if (!upload_url_allowed(*presign.upload_url))
    return fail(upload_error("invalid_response", "presign response upload url is not allowed"));

  std::ifstream file(*resolved, std::ios::binary);
  if (!file) return fail(fmt::format("failed to open attachment for upload: {}", std::strerror(errno)));

  http::Request transfer;
  transfer.method = presign.method;
  transfer.url = *presign.upload_url;
  if (mime_type) transfer.headers.emplace_back("Content-Type", *mime_type);
  transfer.headers.insert(transfer.headers.end(), presign.headers.begin(), presign.headers.end());
  transfer.headers.emplace_back("Content-Length", std::to_string(hash.bytes));
  transfer.limits.connect = limits.connect;
  transfer.limits.total = limits.total;
  transfer.limits.max_body_bytes = std::size_t{1} << 20;  // the answer is not read, only its status
  // Only the presigned address was checked above. A redirect could lead elsewhere, so it is not
  // followed and its 3xx status ends as "upload_failed".
  transfer.follow_redirects = false;
  if (cancel != nullptr) transfer.cancel = *cancel;
  // The reader below captures this count, the progress object and the file by reference, so all
  // three must outlive the perform call.
  std::uint64_t sent = 0;
  // Built once: a chunk changes only the count sent.
  Json progress{{"attachmentId", presign.attachment_id ? Json(*presign.attachment_id) : Json()},
                {"localPath", request.local_path},
                {"sentBytes", sent},
                {"totalBytes", hash.bytes}};
  transfer.body = http::BodyStream{
      .size = hash.bytes, .read = [&](std::span<char> room) -> std::expected<std::size_t, std::string> {
        // A chunk is capped by both the offered room and the limit. With enough room and the
        // default limit, 300,000 bytes go as 131,072, 131,072 and 37,856, and sentBytes reports
        // 131,072, 262,144 and 300,000.
        file.read(room.data(), static_cast<std::streamsize>(std::min(room.size(), limits.chunk_bytes)));
        // Tests bad() and not fail(), because a short last read sets the fail bit too and its
        // bytes still have to be sent.
        if (file.bad()) return std::unexpected(std::string("failed to read the attachment"));
        const auto chunk = static_cast<std::size_t>(file.gcount());
        if (chunk == 0) return chunk;
        sent += chunk;
        progress["sentBytes"] = sent;
        // Progress is only informative, so an event that cannot be delivered does not stop the
        // transfer.
        std::ignore = app.emit("corvi-attachment-upload-progress", progress);
        return chunk;
      }};
  if (cancelled()) return fail(kCancelled);
  const auto answer = http::perform(transfer);
  // Tested before the answer, so a transfer stopped by the token reports the cancellation and not
  // a transport error, and the completion is not posted.
  if (cancelled()) return fail(kCancelled);
  if (!answer) return fail(backend_error::backend_request_error(answer.error()));
  if (answer->status < 200 || answer->status > 299) {
    return fail(backend_command_error(
        "upload_failed", fmt::format("object storage rejected the upload ({}).", answer->status),
        static_cast<std::uint16_t>(answer->status), retryable_status(answer->status)));
  }
  if (!presign.attachment_id)
    return fail(upload_error("invalid_response", "presign response has no attachment id"));

  // The id comes from the backend's answer and is encoded as one path segment, so a slash in it
  // cannot change the route.
  CORVI_TRY(completed,
            client.post("/api/attachments/" +
                            backend_client::url_encode_path_segment(*presign.attachment_id) + "/complete",
                        attachment_complete_request_body(hash.bytes, hash.hex, mime_type)));
  return Json{{"ok", true}, {"presignSupported", true}, {"attachment", std::move(completed)}};
}

}  // namespace attachment_upload
