#include "media/commands.h"

#include "common/url_encoding.h"
#include "files/path_safety.h"
#include "media/image_reference.h"
#include "media/storyboard_read.h"
#include "media/thumbnails.h"
#include "media/video_info.h"
#include "platform/platform.h"
#include "runtime/runtime_launch.h"
#include "storage/attachment_store.h"

namespace media {
namespace {

namespace fs = std::filesystem;
using framework::AppHandle;
using framework::arg;
using framework::CommandCall;

// ------------------------------------------------------------ local media

Result<thumbnails::ReadThumbnailRequest> thumbnail_request(const CommandCall& call) {
  CORVI_TRY(value, arg<Json>(call, "request"));
  auto request = thumbnails::read_request(value);
  if (!request) return fail(framework::argument_error(call.name, "request", request.error()));
  return request;
}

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
  CORVI_TRY(page, storyboard_read::storyboard_html_path(home, fs::path(directory)));
  CORVI_TRY_STATUS(app.opener().open_url(url_encoding::file_url(page.native())));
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
  auto attachments = attachment_store::attachment_root(app);
  return video_info::read_local_video_info(
      fs::path(path), attachment_paths, runtime_launch::resolve_media_executable(app, "ffprobe"),
      attachments ? std::optional<fs::path>(*attachments) : std::nullopt);
}

}  // namespace

Status register_commands(CommandTable& table) {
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
