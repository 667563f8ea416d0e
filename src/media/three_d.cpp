/*
 * Creates and reads 3D jobs through the backend client, and brings a finished model into the
 * project. A download asks the backend for a description, fetches the bytes from its URL, compares
 * their hash, reads the GLB metadata and then writes the asset. Each step returns on failure, so
 * nothing is written until the bytes have passed both checks. The mode chooses the downloader, and
 * whether the project is refreshed or cancellation is looked at before the write.
 */
#include "media/three_d.h"

#include "backend/backend_command.h"
#include "backend/backend_error.h"
#include "common/crypto.h"
#include "common/text.h"
#include "files/corvi_files.h"
#include "files/path_safety.h"

namespace three_d {
namespace {

using backend_client::BackendCommandClient;

constexpr std::uint32_t kDefaultMaxFaces = 50'000;

// The id ends up in a request path and in the stored asset's name, so it has to be a single valid
// path segment once trimmed.
Result<std::string> safe_job_id(const std::string& job_id) {
  return path_safety::validated_path_segment(backend_command::trimmed(job_id), "jobId");
}

// The interface's own downloader: redirects followed, its own failure texts.
Result<std::string> fetch_for_interface(const Json& url, const media_download::DownloadLimits& limits) {
  // `url` must hold a string, which download_job_result has checked; get would throw on another
  // type.
  const auto parsed = media_download::parse_web_url(url.get<std::string>());
  if (!parsed || !media_download::media_url_allowed(*parsed)) return fail(invalid_glb("Invalid model URL."));
  auto bytes =
      media_download::fetch(parsed->href(), {.cap = kModelCap, .follow_redirects = true, .limits = limits});
  if (bytes) return std::move(*bytes);
  // Only an oversized model gets its own text; all other fetch failures share one.
  return fail(invalid_glb(bytes.error() == media_download::FetchFailure::TooLarge
                              ? "Model is too large."
                              : "Model download failed."));
}

}  // namespace

Result<CreateRequest> CreateRequest::from_json(const Json& value) {
  CORVI_TRY(record, json_policy::Record::open(value, "struct CreateRequest"));
  // Only this field is required. The others stay unset when absent, which leaves the choice of
  // defaults to body().
  CORVI_TRY(client_job_id, record.required<std::string>("clientJobId"));
  CORVI_TRY(prompt, record.optional<std::string>("prompt"));
  CORVI_TRY(image_attachment_id, record.optional<std::string>("imageAttachmentId"));
  CORVI_TRY(max_faces, record.optional<std::uint32_t>("maxFaces"));
  CORVI_TRY(textured, record.optional<bool>("textured"));
  CORVI_TRY(purpose, record.optional<std::string>("purpose"));
  return CreateRequest{.client_job_id = std::move(client_job_id),
                       .prompt = std::move(prompt),
                       .image_attachment_id = std::move(image_attachment_id),
                       .max_faces = max_faces,
                       .textured = textured,
                       .purpose = std::move(purpose)};
}

Json CreateRequest::body() const {
  Json body = Json::object();
  body["clientJobId"] = client_job_id;
  // An unset image or prompt is left out, while maxFaces, purpose and textured are sent in every
  // case. A request with just a job id goes out with 50000, "asset" and true.
  if (image_attachment_id) body["imageAttachmentId"] = *image_attachment_id;
  body["maxFaces"] = max_faces.value_or(kDefaultMaxFaces);
  if (prompt) body["prompt"] = *prompt;
  body["purpose"] = purpose.value_or("asset");
  body["textured"] = textured.value_or(true);
  return body;
}

Result<Json> backend_create_3d_job(const BackendCommandConfig& config, const CreateRequest& request) {
  CORVI_TRY(client, BackendCommandClient::create(config));
  return client.post("/api/3d/jobs", request.body());
}

Result<Json> backend_get_3d_job(const BackendCommandConfig& config, const std::string& job_id) {
  // The client is built before the id is checked, so a configuration error is reported ahead of a
  // bad id.
  CORVI_TRY(client, BackendCommandClient::create(config));
  CORVI_TRY(id, safe_job_id(job_id));
  return client.get("/api/3d/jobs/" + id);
}

Result<Json> download_job_result(const framework::AppHandle& app, const BackendCommandConfig& config,
                                 const std::string& job_id, DownloadMode mode,
                                 const std::optional<CancelToken>& cancel,
                                 const media_download::DownloadLimits& limits) {
  CORVI_TRY(client, BackendCommandClient::create(config));
  CORVI_TRY(id, safe_job_id(job_id));
  CORVI_TRY(description, client.get("/api/3d/jobs/" + id + "/download"));
  const Json& url = json_policy::member_or_null(description, "url");
  if (!url.is_string()) return fail(invalid_glb("Model download is unavailable."));

  const bool interface = mode == DownloadMode::Interface;
  std::string bytes;
  // Both branches apply kModelCap, but their failure texts differ.
  if (interface) {
    CORVI_TRY(fetched, fetch_for_interface(url, limits));
    bytes = std::move(fetched);
  } else {
    CORVI_TRY(fetched, media_download::download_bytes(url.get<std::string>(), kModelCap, limits));
    bytes = std::move(fetched);
  }
  const Json& sha256 = json_policy::member_or_null(description, "sha256");
  // A description without a hash fails just like a wrong one. The texts are compared exactly, so
  // the case of the hex digits counts.
  if (!sha256.is_string() || sha256.get<std::string>() != crypto::sha256_hex(bytes))
    return fail(invalid_glb("Model download is incomplete."));
  // This runs before the write so that a model whose scene cannot be walked leaves no file in the
  // project.
  CORVI_TRY(metadata, glb_metadata(bytes));
  if (interface) CORVI_TRY_STATUS(corvi_files::refresh_corvi_files_project(app));
  // This is the last look at the token: a cancel that arrives during the write has no effect.
  // Interface mode does not consult the token here.
  if (!interface && cancel && cancel->is_cancelled()) return fail("Media download cancelled");
  CORVI_TRY(path, corvi_files::write_glb_asset(app, id, bytes));

  Json result = Json::object();
  result["attachmentId"] = json_policy::member_or_null(description, "attachmentId");
  result["bounds"] = std::move(metadata["bounds"]);
  // A description without "usage" gives null credits, not an error.
  result["credits"] =
      json_policy::member_or_null(json_policy::member_or_null(description, "usage"), "credits");
  result["faces"] = std::move(metadata["faces"]);
  // `id` is moved from here, so anything that needs it, such as the asset write, must come
  // earlier.
  result["jobId"] = std::move(id);
  // A native path may hold bytes that are not UTF-8, which JSON text cannot carry.
  result["path"] = text::decode_lossy(path.native());
  return result;
}

}  // namespace three_d
