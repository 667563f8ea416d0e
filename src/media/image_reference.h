#pragma once
// Reference images for image and 3D jobs, read whole from the media folders:
// a real picture of an accepted type, or a UTF-8 SVG, at most 25 MiB.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "common/image_layer.h"
#include "common/json_policy.h"
#include "common/result.h"
#include "framework/app.h"
#include "media/thumbnails.h"

namespace image_reference {

struct Limits {
  std::uint64_t max_file_bytes = 25ULL << 20;
};

// {filename, mimeType, bytes} of `path`, which must lie under a root by its
// spelling, cross no link below that root and pass the path policy built on
// the roots. Blocks.
Result<Json> read_image_reference(const image_layer::Functions& vips,
                                  const std::vector<std::filesystem::path>& roots,
                                  const std::filesystem::path& path, const Limits& limits = {});

// The media read roots (with an accepted project folder) and the system root,
// then read_image_reference of the request's path as given. Blocks.
Result<Json> read_local_image_reference(const framework::AppHandle& app,
                                        const thumbnails::ReadThumbnailRequest& request);

}  // namespace image_reference
