#pragma once
// The "compose_image" core tool: a canvas, a background colour and a stack of
// SVG and PNG layers from the current project's files folder, composed into
// one PNG in that folder, published whole and proven by reading it back.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel_token.h"
#include "common/image_layer.h"
#include "common/json_policy.h"
#include "common/result.h"
#include "common/unique_fd.h"
#include "core_tools/tool_result.h"
#include "framework/app.h"

namespace storyboard_frame {

enum class Blend { Normal, Multiply, Screen };

struct Layer {
  std::string path;
  std::int32_t x = 0;
  std::int32_t y = 0;
  float scale = 1.0F;
  float opacity = 1.0F;
  Blend blend_mode = Blend::Normal;
};

struct Frame {
  std::string output_path;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string background = "#FFFFFF";
  std::vector<Layer> layers;
};

// The document readers: an object (members checked in byte order of their
// names) or an array of the values in declaration order. Failures are the
// JSON reader's texts.
Result<Frame> read_frame(const Json& value);
Result<Layer> read_layer(const Json& value);
Result<Blend> read_blend(const Json& value);

// The project's files folder, opened one component at a time without
// following links, so later opens beneath it cannot be redirected.
struct Root {
  std::filesystem::path path;
  UniqueFd fd;
};
Result<Root> open_root(const std::filesystem::path& path);

// A portable relative path, checked and joined to the root; links refused.
Result<std::filesystem::path> local_path(const std::filesystem::path& root, std::string_view relative);

// A regular file beneath the root of at most `limit` bytes.
Result<std::string> read(const Root& root, std::string_view relative, std::size_t limit);

struct Pixel {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  friend bool operator==(const Pixel&, const Pixel&) = default;
};
Result<Pixel> color(std::string_view text);
Status dimensions(std::uint64_t width, std::uint64_t height);
Result<image_layer::Size> scaled(float width, float height, float scale);

// A layer's bytes as straight-alpha RGBA at `scale` of its own size.
Result<image_layer::Rgba> raster(const image_layer::Functions& vips, std::string_view bytes, bool svg,
                                 float scale);

// Source-over with separable blending; only covered canvas pixels change.
void composite(image_layer::Rgba& canvas, const image_layer::Rgba& layer, std::int32_t x, std::int32_t y,
               float opacity, Blend blend);

// Writes `png` to a temporary file in the output's folder and renames it over
// the output, unless `cancel` fired first; the temporary file never stays.
Status publish(const Root& root, std::string_view relative, std::string_view png, const CancelToken& cancel);

// Reads the output back: it must hold exactly `png`, of the canvas size.
// Answers the bytes read.
Result<std::string> verify(const image_layer::Functions& vips, const Root& root, std::string_view relative,
                           std::string_view png, image_layer::Size canvas);

// The whole tool against the project's files folder `root`.
Result<Json> render(const std::filesystem::path& root, const Json& spec, const CancelToken& cancel);

// The core tool: the current project's files folder, then render.
tool_result::CoreResult<Json> compose_image(const framework::AppHandle& app, const Json& arguments,
                                            const CancelToken& cancel);

}  // namespace storyboard_frame
