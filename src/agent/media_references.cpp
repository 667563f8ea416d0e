/*
 * Turns the reference paths of a tool call into attachment ids on the server and adds them to the
 * job request. For each path, references has Staging read the file, settle its bytes, name and
 * type, import a local copy and upload that copy. The project folder is shared state within
 * Staging, so a refresh made for one path also serves the later ones. The first error ends the
 * whole run and leaves the request as it was.
 */
#include "agent/media_references.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <unordered_set>

#include "agent/media_failure.h"
#include "common/blocking.h"
#include "common/image_layer.h"
#include "common/text.h"
#include "media/attachment_upload.h"
#include "media/image_reference.h"
#include "storage/attachment_import.h"
#include "storage/attachment_store.h"
#include "storage/commands.h"
#include "storage/workspace_paths.h"

namespace harness_media {
namespace {

using backend_client::BackendCommandConfig;

// Counts the elements of the "bytes" array, one per byte: 25 MiB.
constexpr std::size_t kMaxRasterBytes = 26'214'400;
constexpr int kMaxRasterSide = 4096;
// 128 MiB, as much as 4096 by 4096 pixels at 8 bytes each; an image exactly at the limit still
// passes.
constexpr std::uint64_t kMaxRasterMemory = 134'217'728;

// Atomic because calls on different threads may draw numbers at once, and two copies must not
// share an id.
std::atomic<std::uint64_t> next_reference{1};

// Every element a number 0 to 255.
std::optional<std::string> byte_list(const Json& value) {
  // [137, 80] gives two bytes, while 256, -1 or 1.5 anywhere in the list refuses all of it. An
  // empty array gives an empty string, not none.
  if (!value.is_array()) return std::nullopt;
  std::string bytes;
  bytes.reserve(value.size());
  for (const Json& element : value) {
    if (!element.is_number_unsigned() || element.get<std::uint64_t>() > 255) return std::nullopt;
    bytes.push_back(static_cast<char>(element.get<std::uint64_t>()));
  }
  return bytes;
}

// The dimensions and decoded size are checked before decode_all, so an oversized picture is
// refused without being decoded in full. The full decode then finds damage that the header does
// not show. Each failure gives the same text, a missing image library included.
Status check_png(const std::string& png) {
  const auto invalid = [] { return fail("Invalid reference PNG"); };
  auto vips = image_layer::linked();
  if (!vips) return invalid();
  auto image = image_layer::open_sequential(**vips, png, image_layer::Format::Png, {.fail_on_error = true});
  if (!image) return invalid();
  const image_layer::Size size = image_layer::size_of(**vips, image->get());
  if (size.width > kMaxRasterSide || size.height > kMaxRasterSide ||
      image_layer::decoded_bytes(**vips, image->get()) > kMaxRasterMemory ||
      !image_layer::decode_all(**vips, *image))
    return invalid();
  return {};
}

// Only the last extension changes: "logo.v2.svg" becomes "logo.v2.png", and a missing name becomes
// "reference.png".
std::string png_name(const Json& filename) {
  std::filesystem::path name(filename.is_string() ? filename.get<std::string>() : "reference.svg");
  name.replace_extension("png");
  return text::decode_lossy(name.string());
}

// One reference ready for import; `bytes` is emptied once the local copy exists.
struct Staged {
  std::string id;
  std::string name;
  std::string mime_type;
  std::string bytes;
};

// Keeps references to the host calls, application, settings and token, so it must not outlive the
// call to references that made it. Work sent to the pool captures its own copies instead, because
// it can go on after the wait for it was abandoned.
class Staging {
 public:
  Staging(const HostCalls& host, std::optional<std::string> folder, const framework::AppHandle& app,
          const BackendCommandConfig& settings, const CancelToken& token)
      : host_(host), folder_(std::move(folder)), app_(app), settings_(settings), token_(token) {}

  // Reads, stages and uploads one path; answers the attachment id. The staged
  // copy is left in `owned`, for the caller to drop once it has reported it.
  Result<std::string> stage(const std::string& path, std::optional<StagedReference>& owned) {
    CORVI_TRY(read, read_reference(path));
    CORVI_TRY(staged, decide(path, read));
    CORVI_TRY(copy, import(std::move(staged)));
    // The copy gets its owner before the upload starts, so a failed or cancelled upload still has
    // it deleted.
    owned.emplace(app_, copy.second);
    return upload(copy.first, owned->local_path());
  }

 private:
  Result<Json> read_once(const std::string& path) {
    return run_abandonable(token_, [app = app_, path, folder = folder_] {
      return image_reference::read_local_image_reference(
          app, thumbnails::ReadThumbnailRequest{.path = path, .ae_project_directory = folder});
    });
  }

  // Retries once at most, and only for a refusal recognised by its wording; if that message
  // changes in the reader, the refresh no longer happens. Other errors are returned as they are.
  Result<Json> read_reference(const std::string& path) {
    Result<Json> read = read_once(path);
    if (read || read.error().find("outside the allowed Corvi media folders") == std::string::npos)
      return read;
    // The open project may have changed since its folder was fetched.
    host_.invalidate_project();
    // The folder travels as a JSON string or null because run_abandonable carries only Json.
    CORVI_TRY(folder, run_abandonable(token_, [directory = host_.project_directory]() -> Result<Json> {
                CORVI_TRY(found, directory());
                return found ? Json(*found) : Json();
              }));
    folder_ = folder.is_string() ? std::optional<std::string>(folder.get<std::string>()) : std::nullopt;
    return read_once(path);
  }

  // The bytes first; then the copy's id, used up even when the name or the
  // type is missing.
  Result<Staged> decide(const std::string& path, const Json& read) {
    // For an SVG the interface draws from the path itself, so of the earlier read only the type
    // and file name are used. The folder is passed along as it stands after a possible refresh.
    if (member(read, "mimeType") == "image/svg+xml") {
      CORVI_TRY(output,
                host_.rasterize(
                    Json{{"path", path}, {"aeProjectDirectory", folder_ ? Json(*folder_) : Json()}}, token_));
      CORVI_TRY(png, rasterized_png(output));
      return Staged{staged_reference_id(), png_name(member(read, "filename")), "image/png", std::move(png)};
    }
    auto bytes = byte_list(member(read, "bytes"));
    if (!bytes) return fail("Invalid reference bytes");
    std::string id = staged_reference_id();
    const Json& filename = member(read, "filename");
    if (!filename.is_string()) return fail("Missing filename");
    const Json& mime_type = member(read, "mimeType");
    if (!mime_type.is_string()) return fail("Missing mime");
    return Staged{std::move(id), filename.get<std::string>(), mime_type.get<std::string>(),
                  std::move(*bytes)};
  }

  // (file name, local path) of the staged copy.
  Result<std::pair<Staged, std::string>> import(Staged staged) {
    // The work takes a copy of `staged`, which leaves the original usable for the answer below.
    auto answer = run_abandonable(token_, [app = app_, staged]() -> Result<Json> {
      CORVI_TRY(app_data, workspace_paths::app_data_dir(app));
      attachment_import::Request item{.id = staged.id,
                                      .name = staged.name,
                                      .mime_type = staged.mime_type,
                                      .size = staged.bytes.size(),
                                      .owned = {staged.bytes.begin(), staged.bytes.end()}};
      item.bytes = item.owned;
      return attachment_import::import(storage::locks(app), app_data, std::span(&item, 1));
    });
    if (!answer) {
      return fail(answer.error());
    }
    // The import may answer with a bare array or an object holding "attachments". One item was
    // sent, so the first entry is the one wanted.
    const Json& entries = answer->is_array() ? *answer : member(*answer, "attachments");
    const Json& local_path =
        entries.is_array() && !entries.empty() ? member(entries.front(), "localPath") : Json();
    if (!local_path.is_string()) {
      return fail("Staging failed");
    }
    // The upload works from the local file and needs only the name and type, so the bytes are
    // released before it.
    staged.bytes.clear();
    return std::pair{std::move(staged), local_path.get<std::string>()};
  }

  Result<std::string> upload(const Staged& staged, const std::string& local_path) {
    const attachment_upload::BackendAttachmentDirectUploadRequest request{.local_path = local_path,
                                                                          .filename = staged.name,
                                                                          .mime_type = staged.mime_type,
                                                                          .purpose = "responses_input",
                                                                          .kind = "image"};
    CORVI_TRY(
        answer,
        run_abandonable(token_, [host = host_, app = app_, settings = settings_, request, token = token_] {
          // The inner call uses the settings it is handed, not the captured ones, since they may
          // carry a renewed token.
          return host.backend_request(
              settings,
              [&](const BackendCommandConfig& current) {
                return attachment_upload::backend_upload_attachment_direct(app, current, request, {}, &token);
              },
              token);
        }));
    const Json& id = member(member(answer, "attachment"), "id");
    // Both are required: "ok" must be exactly true and the id a string.
    if (member(answer, "ok") != true || !id.is_string()) return fail("Reference upload failed");
    return id.get<std::string>();
  }

  const HostCalls& host_;
  std::optional<std::string> folder_;
  const framework::AppHandle& app_;
  const BackendCommandConfig& settings_;
  const CancelToken& token_;
};

}  // namespace

// The work holds its own copy of the path, as it may run after this object is gone. Its result is
// dropped, so a failed deletion goes unreported.
StagedReference::~StagedReference() {
  (void)run_blocking([app = app_, path = local_path_]() -> Result<Json> {
    CORVI_TRY(root, attachment_store::attachment_root(app));
    CORVI_TRY(deleted, attachment_store::delete_composer_attachment(root, path));
    return Json(deleted);
  });
}

std::string staged_reference_id() {
  return fmt::format("host-ref-{}-{}", ::getpid(), next_reference.fetch_add(1));
}

// The checks go from cheap to costly: element count, byte values, the PNG signature, then the
// decode. The count comes first so that an oversized list is never copied.
Result<std::string> rasterized_png(const Json& output) {
  const Json& bytes = member(output, "bytes");
  if (!bytes.is_array() || bytes.size() > kMaxRasterBytes) return fail("Invalid rasterized reference");
  auto png = byte_list(bytes);
  if (!png) return fail("SVG rasterization failed");
  if (!png->starts_with("\x89PNG\r\n\x1a\n")) return fail("Invalid rasterized reference");
  CORVI_TRY_STATUS(check_png(*png));
  return std::move(*png);
}

Status references(const HostCalls& host, std::optional<std::string> project_folder,
                  const framework::AppHandle& app, const Json& event, const BackendCommandConfig& settings,
                  Json& request, const CancelToken& token) {
  // Null is accepted because the assignment at the end turns it into an object.
  if (!request.is_object() && !request.is_null()) return fail("Invalid media request");
  const Json& existing = member(request, "referenceAttachmentIds");
  Json ids = existing.is_array() ? existing : Json::array();
  const Json& paths = member(member(member(event, "payload"), "arguments"), "referencePaths");
  Staging staging(host, std::move(project_folder), app, settings, token);
  std::unordered_set<std::string> seen;
  for (const Json& path : paths.is_array() ? paths : Json::array()) {
    if (!path.is_string()) return fail("Invalid reference path");
    // A path repeated with the same text is skipped before any reading or upload.
    if (!seen.insert(path.get<std::string>()).second) continue;
    // The copy is deleted once its progress object is out, on every way out.
    std::optional<StagedReference> owned;
    CORVI_TRY(id, staging.stage(path.get<std::string>(), owned));
    // Different paths can still yield an id already in the list, which is then not added twice.
    // With ["a"] present and uploads answering "b" and "a", the list ends as ["a", "b"].
    if (std::ranges::find(ids, Json(id)) == ids.end()) ids.push_back(id);
    CORVI_TRY_STATUS(
        host.media_update(Json{{"phase", "preparing"}, {"attachmentIds", ids}, {"progress", 0}}));
  }
  // Written only after every path succeeded, so a failure halfway leaves the request's own list
  // untouched.
  request["referenceAttachmentIds"] = std::move(ids);
  return {};
}

}  // namespace harness_media
