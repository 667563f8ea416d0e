/*
 * Connects the application's named media commands to the modules that do the work. A handler reads
 * its arguments from the call, returns the first argument error it meets, and otherwise hands
 * typed values on and returns that module's result. The backend handlers read a configuration and
 * then a request object; the local ones read paths or a thumbnail request and need no
 * configuration. The handlers share no state, and register_commands ties each to its public name
 * and to the mode it runs in.
 */
#include "media/commands.h"

#include "backend/backend_command.h"
#include "common/process_util.h"
#include "common/url_encoding.h"
#include "files/path_safety.h"
#include "media/attachment_upload.h"
#include "media/image_jobs.h"
#include "media/image_reference.h"
#include "media/storyboard_read.h"
#include "media/three_d.h"
#include "media/thumbnails.h"
#include "media/video_info.h"
#include "platform/platform.h"
#include "storage/attachment_store.h"

namespace media {
namespace {

using backend_command::config_arg;
using framework::AppHandle;
using framework::CommandCall;

// The `request` argument read as T; a malformed one is the argument error.
template <class T>
Result<T> request_arg(const CommandCall& call) {
  // Two stages can fail: fetching the raw JSON returns its own error, while a failed conversion is
  // wrapped with the command and argument name. T has to offer a static from_json that returns a
  // Result.
  CORVI_TRY(value, framework::arg<Json>(call, "request"));
  auto request = T::from_json(value);
  if (!request) return fail(framework::argument_error(call.name, "request", request.error()));
  return request;
}

// The job id of a BackendGetImageJobRequest.
Result<std::string> job_id_arg(const CommandCall& call) {
  CORVI_TRY(value, framework::arg<Json>(call, "request"));
  auto record = json_policy::Record::open(value, "struct BackendGetImageJobRequest");
  // A request that cannot be opened and one without jobId end in the same variable, so the single
  // check below covers both. The image and 3D commands that take only a job id share this helper.
  auto job_id = record ? record->required<std::string>("jobId") : fail(record.error());
  if (!job_id) return fail(framework::argument_error(call.name, "request", job_id.error()));
  return job_id;
}

// The configuration is read first here and in the other backend handlers, so when both arguments
// are bad the configuration error is the one reported.
Result<Json> backend_design_image_prompt(const AppHandle&, const CommandCall& call) {
  CORVI_TRY(config, config_arg(call));
  CORVI_TRY(request, request_arg<image_jobs::BackendDesignImagePromptRequest>(call));
  return image_jobs::backend_design_image_prompt(config, request);
}

Result<Json> backend_create_image_job(const AppHandle&, const CommandCall& call) {
  CORVI_TRY(config, config_arg(call));
  CORVI_TRY(request, request_arg<image_jobs::BackendCreateImageJobRequest>(call));
  return image_jobs::backend_create_image_job(config, request);
}

Result<Json> backend_get_image_job(const AppHandle&, const CommandCall& call) {
  CORVI_TRY(config, config_arg(call));
  CORVI_TRY(job_id, job_id_arg(call));
  return image_jobs::backend_get_image_job(config, job_id);
}

Result<Json> backend_reject_image_reuse(const AppHandle&, const CommandCall& call) {
  CORVI_TRY(config, config_arg(call));
  CORVI_TRY(value, framework::arg<Json>(call, "request"));
  auto record = json_policy::Record::open(value, "struct RejectImageReuseRequest");
  // If opening failed, item_id carries that error and the next line returns. This order matters:
  // record is dereferenced again for clientJobId, which is valid only once this check has passed.
  auto item_id = record ? record->required<std::string>("itemId") : fail(record.error());
  if (!item_id) return fail(framework::argument_error(call.name, "request", item_id.error()));
  auto client_job_id = record->required<std::string>("clientJobId");
  if (!client_job_id) return fail(framework::argument_error(call.name, "request", client_job_id.error()));
  return image_jobs::backend_reject_image_reuse(config, *item_id, *client_job_id);
}

// Unlike the other image handlers this one passes the app handle on, as the download writes files.
Result<Json> backend_download_image_job_result(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(config, config_arg(call));
  CORVI_TRY(request, request_arg<image_jobs::BackendDownloadImageJobResultRequest>(call));
  return image_jobs::download_image_job_result(app, config, request, std::nullopt,
                                               image_jobs::DownloadMode::Interface);
}

Result<Json> backend_create_3d_job(const AppHandle&, const CommandCall& call) {
  CORVI_TRY(config, config_arg(call));
  CORVI_TRY(request, request_arg<three_d::CreateRequest>(call));
  return three_d::backend_create_3d_job(config, request);
}

Result<Json> backend_get_3d_job(const AppHandle&, const CommandCall& call) {
  CORVI_TRY(config, config_arg(call));
  CORVI_TRY(job_id, job_id_arg(call));
  return three_d::backend_get_3d_job(config, job_id);
}

Result<Json> backend_download_3d_job_result(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(config, config_arg(call));
  CORVI_TRY(job_id, job_id_arg(call));
  // The mode comes before the empty optional here, the reverse of the image download's argument
  // order.
  return three_d::download_job_result(app, config, job_id, image_jobs::DownloadMode::Interface, std::nullopt);
}

// Passes neither limits nor a cancel token, so the defaults apply: 5 seconds to connect, 90
// seconds for the whole transfer, chunks of at most 131,072 bytes, and no way to cancel from this
// command.
Result<Json> backend_upload_attachment_direct(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(config, config_arg(call));
  CORVI_TRY(request, request_arg<attachment_upload::BackendAttachmentDirectUploadRequest>(call));
  return attachment_upload::backend_upload_attachment_direct(app, config, request);
}

namespace fs = std::filesystem;
using framework::arg;

// ------------------------------------------------------------ local media

Result<thumbnails::ReadThumbnailRequest> thumbnail_request(const CommandCall& call) {
  // Does the work of request_arg for a type whose parser is a free function instead of a static
  // from_json. The thumbnail and reference commands both use it, so they accept the same request.
  CORVI_TRY(value, arg<Json>(call, "request"));
  auto request = thumbnails::read_request(value);
  if (!request) return fail(framework::argument_error(call.name, "request", request.error()));
  return request;
}

// Replaces whatever the platform lookup reports with one fixed message, so both storyboard
// commands fail alike when there is no home folder.
Result<fs::path> home_folder() {
  auto home = platform::home_dir();
  if (!home) return fail("unknown path");
  return home;
}

Result<Json> read_local_image_thumbnail(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(request, thumbnail_request(call));
  return thumbnails::read_local_image_thumbnail(app, request);
}

Result<Json> read_local_image_reference(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(request, thumbnail_request(call));
  return image_reference::read_local_image_reference(app, request);
}

Result<Json> open_storyboard(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(directory, arg<std::string>(call, "directory"));
  CORVI_TRY(home, home_folder());
  // The page is located from the home folder and the given directory first; the opener is reached
  // only if that succeeds, and it receives a file URL rather than a bare path.
  CORVI_TRY(page, storyboard_read::storyboard_html_path(home, fs::path(directory)));
  CORVI_TRY_STATUS(app.opener().open_url(url_encoding::file_url(page.native())));
  // Success has nothing to report, so the caller gets JSON null.
  return Json(nullptr);
}

Result<Json> read_storyboard(const AppHandle& /*app*/, const CommandCall& call) {
  CORVI_TRY(directory, arg<std::string>(call, "directory"));
  CORVI_TRY(image_paths, arg<std::vector<std::string>>(call, "imagePaths"));
  CORVI_TRY(home, home_folder());
  return storyboard_read::read_storyboard_board(home, fs::path(directory), image_paths);
}

Result<Json> read_local_video_info(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(path, arg<std::string>(call, "path"));
  CORVI_TRY(attachment_paths, arg<std::vector<std::string>>(call, "attachmentPaths"));
  // Deliberately not a CORVI_TRY: without an attachment root the command still runs and passes an
  // empty optional, whereas a bad path argument ends it.
  auto attachments = attachment_store::attachment_root(app);
  return video_info::read_local_video_info(
      fs::path(path), attachment_paths,
      app.paths().resolve_resource(process_util::bundled_media_program("ffprobe")),
      attachments ? std::optional<fs::path>(*attachments) : std::nullopt);
}

}  // namespace

// A handler can be called only under the name listed here. If the first table is refused, its
// error returns and the second is not added. The upload sits among the blocking commands because
// it hashes the file and then streams it within the call.
Status register_commands(CommandTable& table) {
  // Image and 3D generation, VadudOze installs. The downloads and the install
  // write files, so they run where blocking is allowed.
  CORVI_TRY_STATUS(table.add({
      {"backend_design_image_prompt", CommandMode::Async, backend_design_image_prompt},
      {"backend_create_image_job", CommandMode::Async, backend_create_image_job},
      {"backend_get_image_job", CommandMode::Async, backend_get_image_job},
      {"backend_reject_image_reuse", CommandMode::Async, backend_reject_image_reuse},
      {"backend_download_image_job_result", CommandMode::Blocking, backend_download_image_job_result},
      {"backend_create_3d_job", CommandMode::Async, backend_create_3d_job},
      {"backend_get_3d_job", CommandMode::Async, backend_get_3d_job},
      {"backend_download_3d_job_result", CommandMode::Blocking, backend_download_3d_job_result},
      {"backend_upload_attachment_direct", CommandMode::Blocking, backend_upload_attachment_direct},
  }));

  // Local media: file, image and process work on the blocking pool.
  CORVI_TRY_STATUS(table.add({
      {"read_local_image_thumbnail", CommandMode::Blocking, read_local_image_thumbnail},
      {"read_local_image_reference", CommandMode::Blocking, read_local_image_reference},
      {"open_storyboard", CommandMode::Blocking, open_storyboard},
      {"read_storyboard", CommandMode::Blocking, read_storyboard},
      {"read_local_video_info", CommandMode::Blocking, read_local_video_info},
  }));
  return {};
}

}  // namespace media
