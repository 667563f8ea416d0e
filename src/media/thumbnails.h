#pragma once
// Downscaled PNG copies of local images for the interface: attachment copies,
// generated images, snapshots, and images the current session recorded inside
// a project's Corvi files folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/image_layer.h"
#include "common/json_policy.h"
#include "common/result.h"
#include "framework/app.h"

namespace thumbnails {

// The argument of the thumbnail and reference-image readers.
struct ReadThumbnailRequest {
  std::string path;
  std::optional<std::uint32_t> max_size;
  std::optional<std::string> ae_project_directory;
  std::vector<std::string> session_image_paths;
};

// Unknown keys are ignored; a missing `path` or a wrong type is the JSON
// reader's error.
Result<ReadThumbnailRequest> read_request(const Json& value);

// The edge of the box a thumbnail fits in: 256 when not given, else 16 to 1024.
std::uint32_t box_edge(std::optional<std::uint32_t> max_size);

// The source scaled to fit an edge × edge box, aspect kept, up or down; each
// side rounded half away from zero and at least one pixel.
image_layer::Size fitted_size(image_layer::Size source, std::uint32_t edge);

// The file to read: a file strictly inside a read root (links followed, the
// canonical path answered), else a listed session image inside a Corvi files
// folder reached through no link (the path as given).
Result<std::filesystem::path> resolve_thumbnail_path(std::string_view trimmed,
                                                     const std::vector<std::filesystem::path>& roots,
                                                     const std::vector<std::string>& session_image_paths);

// The thumbnail result object for an admitted path.
Result<Json> build_thumbnail(const image_layer::Functions& vips, const std::filesystem::path& path,
                             std::uint32_t edge);

// The whole command: roots from the application and the request, then the
// resolve and the build. Blocks.
Result<Json> read_local_image_thumbnail(const framework::AppHandle& app, const ReadThumbnailRequest& request);

}  // namespace thumbnails
