/*
 * Builds image requests for the backend and brings finished pictures into the project. Incoming
 * JSON is read into request structs by the from_json functions, which look at presence and type;
 * blank text, modes and limits are judged later, before anything is posted. Request bodies are
 * then rebuilt member by member from those structs. A download first settles on one ImageSource,
 * from a direct URL or a job lookup, then fetches the bytes, confirms they are a picture, stores
 * them and answers with a fixed set of members. The only state shared between calls is the counter
 * behind generated image ids.
 */
#include "media/image_jobs.h"

#include <atomic>
#include <chrono>
#include <map>

#include <fmt/format.h>

#include "backend/backend_command.h"
#include "backend/backend_error.h"
#include "common/crypto.h"
#include "common/text.h"
#include "common/timestamps.h"
#include "files/corvi_files.h"
#include "files/path_safety.h"

namespace image_jobs {
namespace {

using backend_client::BackendCommandClient;
using backend_command::trimmed;
using backend_error::backend_command_error;
using backend_error::invalid_configuration;

// Two and a half minutes, used for prompt design alone; the other posts go through the client's
// plain post().
constexpr std::chrono::milliseconds kDesignLimit{150'000};
constexpr std::size_t kMaxExcludedItems = 100;
// Compared with text::char_count, whereas the two limits below are compared with size() and so
// count bytes.
constexpr std::size_t kMaxExcludedItemChars = 128;
constexpr std::size_t kMaxItemIdBytes = 128;
constexpr std::size_t kMaxClientJobIdBytes = 64;

bool blank(std::string_view text) {
  return text::trim(text).empty();
}

// A text member trimmed, when it is given and not blank.
void put_trimmed(Json& body, const char* key, const std::optional<std::string>& value) {
  if (value && !blank(*value)) body[key] = trimmed(*value);
}

// A list that must be an array when its key is present at all: null is refused.
Result<std::vector<std::string>> text_list(const json_policy::Record& record, std::string_view key) {
  const Json* value = record.find(key);
  // A missing key gives an empty list, and the body builders leave empty lists out, so a missing
  // list and [] look the same to the backend.
  if (value == nullptr) return std::vector<std::string>{};
  return json_policy::read<std::vector<std::string>>(*value);
}

// Several ids may be made in one millisecond; the counter keeps them apart.
std::string generated_image_id() {
  // The counter is atomic because calls may come from several threads. Two ids made in the same
  // millisecond end in, say, -0 and -1; the time part separates ids made after a restart, when the
  // counter begins at 0 again.
  static std::atomic<std::uint64_t> next{0};
  return fmt::format("image-{}-{}", system_time_millis(std::chrono::system_clock::now()), next++);
}

// Folds the downloader's failures into the backend's error shape, so the interface handles a
// failed picture download like any other failed backend command.
std::string downloader_error(media_download::FetchFailure failure) {
  using enum media_download::FetchFailure;
  switch (failure) {
    case ConnectTimeout:
      return backend_command_error("connect_timeout", "Corvi-Server connection timed out.", std::nullopt,
                                   true);
    case RequestTimeout:
      return backend_command_error("request_timeout", "Corvi-Server request timed out.", std::nullopt, true);
    // Both leave the switch for the network error at the end, which is also what a value outside
    // the enumerators would get.
    case Network:
    case Refused:
      break;
    case HttpStatus:
    case TooLarge:
      return backend_command_error("image_download_failed", "generated image could not be downloaded",
                                   std::nullopt, true);
    case BodyTimeout:
      return backend_error::response_timeout();
    case BodyRead:
      return backend_error::response_read_failed();
  }
  return backend_command_error("network_error", "Corvi-Server request failed because of a network error.",
                               std::nullopt, true);
}

// The interface's own downloader: redirects followed, backend-style errors.
Result<std::string> fetch_for_interface(const std::string& url,
                                        const media_download::DownloadLimits& limits) {
  // A URL that cannot be parsed is reported as a network error without any request being made. The
  // fetch uses the parsed form, not the caller's text.
  const auto parsed = media_download::parse_web_url(url);
  if (!parsed) return fail(downloader_error(media_download::FetchFailure::Network));
  auto bytes =
      media_download::fetch(parsed->href(), {.cap = kImageCap, .follow_redirects = true, .limits = limits});
  if (!bytes) return fail(downloader_error(bytes.error()));
  return std::move(*bytes);
}

// The common form of both ways to name a picture. choose_source and source_from_job fill in url,
// image_id and attachment_id, so the download code need not know which way was taken.
struct ImageSource {
  std::string url;
  std::string image_id;
  std::string attachment_id;
  Json record;  // null for the URL form
};

// Gives a pointer into the record, or null when the member is missing or not a string. The pointer
// holds only while the record lives unchanged. The checks run in this order because a const Json
// may not be indexed with a key it lacks.
const std::string* text_at(const Json& record, const char* key) {
  return record.is_object() && record.contains(key) && record[key].is_string()
             ? &record[key].get_ref<const std::string&>()
             : nullptr;
}

// Looks the job up and takes its picture from result.images, or from the top-level image member
// when that list is missing, empty or not an array.
Result<ImageSource> source_from_job(const BackendCommandClient& client, const std::string& job_id) {
  CORVI_TRY(job, client.get("/api/images/jobs/" + backend_client::url_encode_path_segment(trimmed(job_id))));
  const Json& images = json_policy::member_or_null(json_policy::member_or_null(job, "result"), "images");
  ImageSource source;
  if (images.is_array() && !images.empty()) {
    // Just the first picture is taken, even when the job made two. The record is copied into
    // source before text_at is called, so the pointers below refer to storage that lasts as long
    // as they are used.
    source.record = images.front();
  } else if (job.is_object() && job.contains("image")) {
    source.record = job["image"];
  } else {
    return fail(
        backend_command_error("invalid_response", "image job has no image record", std::nullopt, false));
  }
  const std::string* url = text_at(source.record, "url");
  if (url == nullptr)
    return fail(
        backend_command_error("invalid_response", "image record has no download url", std::nullopt, false));
  source.url = *url;
  const std::string* id = text_at(source.record, "id");
  const std::string* attachment = text_at(source.record, "attachmentId");
  // The order is id, then attachmentId, then a generated id. A record with only attachmentId "a7"
  // gets "a7" for both ids, one with only id "i3" gets "i3" for both, and one with neither shares
  // a single generated id.
  source.image_id = id ? *id : attachment ? *attachment : generated_image_id();
  source.attachment_id = attachment ? *attachment : source.image_id;
  return source;
}

// A URL that is not blank wins over a job id and needs no backend lookup. A blank URL counts as
// missing, so the job id is tried next.
Result<ImageSource> choose_source(const BackendCommandClient& client,
                                  const BackendDownloadImageJobResultRequest& request) {
  if (request.url && !blank(*request.url)) {
    ImageSource source{.url = trimmed(*request.url)};
    // Blank ids are replaced, but others are kept exactly as given; unlike the URL they are not
    // trimmed.
    source.image_id =
        request.image_id && !blank(*request.image_id) ? *request.image_id : generated_image_id();
    source.attachment_id =
        request.attachment_id && !blank(*request.attachment_id) ? *request.attachment_id : source.image_id;
    return source;
  }
  if (request.job_id && !blank(*request.job_id)) return source_from_job(client, *request.job_id);
  return fail(invalid_configuration("jobId or url is required"));
}

}  // namespace

// Members stay optional so that to_json can tell a missing one from false or an empty list and
// send back only what was given.
Result<ImageReuseOptions> ImageReuseOptions::from_json(const Json& value) {
  CORVI_TRY(record, json_policy::Record::open(value, "struct ImageReuseOptions"));
  ImageReuseOptions options;
  CORVI_TRY(allow, record.optional<bool>("allow"));
  CORVI_TRY(fresh, record.optional<bool>("fresh"));
  CORVI_TRY(excluded, record.optional<std::vector<std::string>>("excludeItemIds"));
  options.allow = allow;
  options.fresh = fresh;
  options.exclude_item_ids = std::move(excluded);
  return options;
}

Json ImageReuseOptions::to_json() const {
  Json out = Json::object();
  if (allow) out["allow"] = *allow;
  if (exclude_item_ids) out["excludeItemIds"] = *exclude_item_ids;
  if (fresh) out["fresh"] = *fresh;
  return out;
}

// Reads types and presence only. A blank prompt or an unknown mode passes here and is refused by
// check_image_job_request, which has to run before the body is built.
Result<BackendCreateImageJobRequest> BackendCreateImageJobRequest::from_json(const Json& value) {
  CORVI_TRY(record, json_policy::Record::open(value, "struct BackendCreateImageJobRequest"));
  BackendCreateImageJobRequest request;
  CORVI_TRY(prompt, record.required<std::string>("prompt"));
  CORVI_TRY(client_job_id, record.required<std::string>("clientJobId"));
  CORVI_TRY(model, record.optional<std::string>("model"));
  // Kept as raw JSON, so whatever shape the caller gave for the size is forwarded unchanged.
  CORVI_TRY(size, record.optional<Json>("size"));
  CORVI_TRY(quality, record.optional<std::string>("quality"));
  CORVI_TRY(background, record.optional<std::string>("background"));
  CORVI_TRY(transparent, record.optional<bool>("transparent"));
  CORVI_TRY(mode, record.optional<std::string>("mode"));
  CORVI_TRY(mode_reason, record.optional<std::string>("modeReason"));
  CORVI_TRY(references, text_list(record, "referenceAttachmentIds"));
  CORVI_TRY(purpose, record.optional<std::string>("purpose"));
  CORVI_TRY(prompt_element_id, record.optional<std::string>("promptElementId"));
  CORVI_TRY(num_images, record.optional<std::uint8_t>("numImages"));
  // Taken raw first and then read by its own from_json, so a bad member inside reuse fails the
  // whole request.
  CORVI_TRY(reuse_value, record.optional<Json>("reuse"));
  std::optional<ImageReuseOptions> reuse;
  if (reuse_value) {
    CORVI_TRY(options, ImageReuseOptions::from_json(*reuse_value));
    reuse = std::move(options);
  }
  return BackendCreateImageJobRequest{.prompt = std::move(prompt),
                                      .client_job_id = std::move(client_job_id),
                                      .model = std::move(model),
                                      .size = std::move(size),
                                      .quality = std::move(quality),
                                      .background = std::move(background),
                                      .transparent = transparent,
                                      .mode = std::move(mode),
                                      .mode_reason = std::move(mode_reason),
                                      .reference_attachment_ids = std::move(references),
                                      .purpose = std::move(purpose),
                                      .prompt_element_id = std::move(prompt_element_id),
                                      .num_images = num_images,
                                      .reuse = std::move(reuse)};
}

// Checks run in a fixed order and the first failure is the one reported, so a request with a blank
// prompt and a bad mode hears only about the prompt.
Status check_image_job_request(const BackendCreateImageJobRequest& request) {
  if (blank(request.prompt)) return fail(invalid_configuration("image prompt is empty"));
  if (blank(request.client_job_id)) return fail(invalid_configuration("clientJobId is required"));
  // A missing mode is accepted and left out of the body. A given one must match exactly: "Hard" or
  // " hard" is refused.
  if (request.mode) {
    const bool standard = *request.mode == "standard";
    const bool hard = *request.mode == "hard" && request.mode_reason && !blank(*request.mode_reason);
    if (!standard && !hard)
      return fail(invalid_configuration("mode must be standard or hard; hard requires modeReason"));
  }
  if (request.reuse && request.reuse->exclude_item_ids) {
    const auto& ids = *request.reuse->exclude_item_ids;
    // A list of 100 ids passes and 101 fails. An empty list passes too, while one blank id refuses
    // the whole request.
    const bool invalid =
        ids.size() > kMaxExcludedItems || std::ranges::any_of(ids, [](const std::string& id) {
          return blank(id) || text::char_count(id) > kMaxExcludedItemChars;
        });
    if (invalid) return fail(invalid_configuration("invalid reuse.excludeItemIds"));
  }
  return {};
}

// Members are set in byte order of their keys, so modeReason comes before model because 'R' sorts
// before 'l'. Put a new member at its place in that order.
Json image_job_request_body(const BackendCreateImageJobRequest& request) {
  Json body = Json::object();
  put_trimmed(body, "background", request.background);
  // Sent exactly as given, unlike the prompt, which is trimmed.
  body["clientJobId"] = request.client_job_id;
  if (request.mode) body["mode"] = *request.mode;
  put_trimmed(body, "modeReason", request.mode_reason);
  put_trimmed(body, "model", request.model);
  // Zero is treated like a missing count and leaves the key out. Higher counts are capped at two:
  // 1 stays 1, and 7 becomes 2.
  if (request.num_images && *request.num_images != 0)
    body["numImages"] = std::min<int>(*request.num_images, 2);
  body["prompt"] = trimmed(request.prompt);
  put_trimmed(body, "promptElementId", request.prompt_element_id);
  // The default stands in for a missing purpose only; a given one is sent untouched.
  body["purpose"] = request.purpose.value_or("asset");
  put_trimmed(body, "quality", request.quality);
  if (!request.reference_attachment_ids.empty())
    body["referenceAttachmentIds"] = request.reference_attachment_ids;
  if (request.reuse) body["reuse"] = request.reuse->to_json();
  body["size"] = request.size ? *request.size : Json("square");
  // Tests whether the value was given, not what it is, so an explicit false is sent as well.
  if (request.transparent) body["transparent"] = *request.transparent;
  return body;
}

Result<BackendDesignImagePromptRequest> BackendDesignImagePromptRequest::from_json(const Json& value) {
  CORVI_TRY(record, json_policy::Record::open(value, "struct BackendDesignImagePromptRequest"));
  CORVI_TRY(brief, record.required<std::string>("brief"));
  CORVI_TRY(purpose, record.optional<std::string>("purpose"));
  CORVI_TRY(background, record.optional<std::string>("background"));
  CORVI_TRY(references, text_list(record, "referenceAttachmentIds"));
  CORVI_TRY(element_hint, record.optional<std::string>("elementHint"));
  CORVI_TRY(size, record.optional<Json>("size"));
  return BackendDesignImagePromptRequest{.brief = std::move(brief),
                                         .purpose = std::move(purpose),
                                         .background = std::move(background),
                                         .reference_attachment_ids = std::move(references),
                                         .element_hint = std::move(element_hint),
                                         .size = std::move(size)};
}

Result<BackendDownloadImageJobResultRequest> BackendDownloadImageJobResultRequest::from_json(
    const Json& value) {
  CORVI_TRY(record, json_policy::Record::open(value, "struct BackendDownloadImageJobResultRequest"));
  CORVI_TRY(job_id, record.optional<std::string>("jobId"));
  CORVI_TRY(url, record.optional<std::string>("url"));
  CORVI_TRY(image_id, record.optional<std::string>("imageId"));
  CORVI_TRY(attachment_id, record.optional<std::string>("attachmentId"));
  return BackendDownloadImageJobResultRequest{.job_id = std::move(job_id),
                                              .url = std::move(url),
                                              .image_id = std::move(image_id),
                                              .attachment_id = std::move(attachment_id)};
}

// The client is created before the brief is checked, so a configuration problem is reported ahead
// of a blank brief.
Result<Json> backend_design_image_prompt(const BackendCommandConfig& config,
                                         const BackendDesignImagePromptRequest& request) {
  CORVI_TRY(client, BackendCommandClient::create(config));
  if (blank(request.brief)) return fail(invalid_configuration("image brief is empty"));
  Json body = Json::object();
  put_trimmed(body, "background", request.background);
  body["brief"] = trimmed(request.brief);
  put_trimmed(body, "elementHint", request.element_hint);
  body["purpose"] = request.purpose.value_or("asset");
  if (!request.reference_attachment_ids.empty())
    body["referenceAttachmentIds"] = request.reference_attachment_ids;
  // No default here, in contrast to job creation, which sends "square" when the size is missing.
  if (request.size) body["size"] = *request.size;
  return client.post_with_timeout("/api/images/prompts", body, kDesignLimit);
}

Result<Json> backend_create_image_job(const BackendCommandConfig& config,
                                      const BackendCreateImageJobRequest& request) {
  CORVI_TRY(client, BackendCommandClient::create(config));
  // Must come before the body is built, since image_job_request_body assumes a prompt and mode
  // that passed.
  CORVI_TRY_STATUS(check_image_job_request(request));
  return client.post("/api/images/jobs", image_job_request_body(request));
}

Result<Json> backend_get_image_job(const BackendCommandConfig& config, const std::string& job_id) {
  CORVI_TRY(client, BackendCommandClient::create(config));
  // Trimmed before the emptiness test, so an id of spaces is refused rather than turned into a
  // request for the bare jobs path. Encoding then keeps a character such as '/' inside one path
  // segment.
  const std::string id = trimmed(job_id);
  if (id.empty()) return fail(invalid_configuration("jobId is required"));
  return client.get("/api/images/jobs/" + backend_client::url_encode_path_segment(id));
}

Result<Json> backend_reject_image_reuse(const BackendCommandConfig& config, const std::string& item_id,
                                        const std::string& client_job_id) {
  // The item id is checked before the client exists, so a bad id is reported even when the
  // configuration is bad too.
  CORVI_TRY(item, path_safety::validated_path_segment(trimmed(item_id), "itemId"));
  // The item id is measured after trimming and the client job id as given. Exactly 128 and 64
  // bytes pass; one byte more is refused.
  if (item.size() > kMaxItemIdBytes || blank(client_job_id) || client_job_id.size() > kMaxClientJobIdBytes)
    return fail(invalid_configuration("invalid image reuse rejection"));
  CORVI_TRY(client, BackendCommandClient::create(config));
  Json body = Json::object();
  body["clientJobId"] = client_job_id;
  body["itemId"] = std::move(item);
  return client.post("/api/images/reuse/reject", body);
}

std::string fallback_image_name(std::string_view image_id) {
  // Sixteen hex digits are the first 64 bits of the hash, so the name is 22 characters long
  // whatever the length or content of the id.
  return "image-" + crypto::sha256_hex(image_id).substr(0, 16);
}

// Steps run from cheap to lasting: configuration, project refresh, source, fetch, picture check,
// and the write last. A failure before the write leaves no new asset behind.
Result<Json> download_image_job_result(const framework::AppHandle& app, const BackendCommandConfig& config,
                                       const BackendDownloadImageJobResultRequest& request,
                                       const std::optional<CancelToken>& cancel, DownloadMode mode,
                                       const media_download::DownloadLimits& limits) {
  // Created for both forms, so even a direct URL needs a configuration the client accepts.
  CORVI_TRY(client, BackendCommandClient::create(config));
  const bool interface = mode == DownloadMode::Interface;
  // Done before the source lookup and the fetch, so a failed refresh costs no download.
  if (interface) CORVI_TRY_STATUS(corvi_files::refresh_corvi_files_project(app));
  CORVI_TRY(source, choose_source(client, request));

  std::string bytes;
  if (interface) {
    CORVI_TRY(fetched, fetch_for_interface(source.url, limits));
    bytes = std::move(fetched);
  } else {
    // The agent gets the downloader's own error as it is, without the mapping to backend codes
    // used above.
    CORVI_TRY(fetched, media_download::download_bytes(source.url, kImageCap, limits));
    bytes = std::move(fetched);
  }
  // A redirect's body or an error page must not be stored as the picture.
  if (!media_download::picture_kind(bytes)) {
    // The interface expects a structured backend error, the agent a plain sentence.
    return fail(interface ? backend_command_error("image_download_failed",
                                                  "generated image could not be downloaded", std::nullopt,
                                                  true)
                          : std::string("Media download failed"));
  }

  // The id can come from the caller or from a backend record, so it becomes a file name only if it
  // is a valid path segment. Otherwise the hashed name is used, while the answer still carries the
  // original id.
  auto safe_name = path_safety::validated_path_segment(source.image_id, "imageId");
  const std::string name = safe_name ? *safe_name : fallback_image_name(source.image_id);
  // The last look at the token: a cancel during the fetch discards the bytes, and one that comes
  // after this point no longer stops the write.
  if (cancel && cancel->is_cancelled()) return fail("Media download cancelled");
  CORVI_TRY(path, corvi_files::write_asset(app, name, bytes));

  // Keys in byte order, as every answer we build.
  std::map<std::string, Json> members;
  // These keys are in the answer every time. For the URL form the record is null, so each of them
  // is null.
  for (const char* key : {"width", "height", "contentType", "model", "quality", "hasAlpha", "credits"})
    members[key] = json_policy::member_or_null(source.record, key);
  members["attachmentId"] = source.attachment_id;
  members["imageId"] = source.image_id;
  // An empty string, not null, when the picture was named by URL alone.
  members["jobId"] = request.job_id.value_or("");
  members["ok"] = true;
  // A native path need not be UTF-8, but a JSON string must be, so bytes that do not decode are
  // replaced.
  members["path"] = text::decode_lossy(path.native());
  members["url"] = source.url;
  Json result = Json::object();
  for (auto& [key, value] : members)
    result[key] = std::move(value);
  return result;
}

}  // namespace image_jobs
