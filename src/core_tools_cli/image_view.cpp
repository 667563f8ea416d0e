#include "core_tools_cli/image_view.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "common/image_layer.h"
#include "core_tools_cli/cli_files.h"
#include "core_tools_cli/cli_protocol.h"

namespace image_view {
namespace {

using cli_protocol::error_result;
using Vips = image_layer::Functions;
using image_layer::Image;

constexpr std::size_t kMaxPaths = 4;
constexpr std::size_t kMaxFileBytes = 20971520;
constexpr std::uint64_t kMaxDecodedBytes = 536870912;
constexpr int kMaxEdge = 768;
constexpr int kJpegQuality = 75;
constexpr double kMaxLanczosFactor = 100;

// libvips and the hundred libraries it depends on take tens of milliseconds to
// load, which every Skill request would pay if the program linked them; the
// library is opened only when a picture is viewed, and shut down at the end of
// the run so no worker thread outlives the tool. The program starts no thread
// or child of its own, so libvips setting a variable as it starts meets no
// reader of the environment.
class VipsSession {
 public:
  VipsSession() = default;
  VipsSession(const VipsSession&) = delete;
  VipsSession& operator=(const VipsSession&) = delete;
  ~VipsSession() {
    if (vips_ && *vips_) (*vips_)->vips_shutdown();
  }

  Result<const Vips*> get() {
    if (!vips_) vips_ = image_layer::open_at_run_time("corvi-core-tools-cli");
    if (!*vips_) return fail(vips_->error());
    return &**vips_;
  }

 private:
  std::optional<Result<Vips>> vips_;
};

// ------------------------------------------------------------ one picture

struct Size {
  int width = 0;
  int height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// The largest size with the picture's aspect ratio that fits a box whose
// longest side is 768, the box worked out in single precision. A side that
// would scale below one pixel keeps one, so a thin strip stays a strip.
Size fitted_size(Size size) {
  const int longest = std::max(size.width, size.height);
  if (longest <= kMaxEdge) return size;
  const float scale = static_cast<float>(kMaxEdge) / static_cast<float>(longest);
  const auto box = [&](int side) {
    return std::max(1.0, static_cast<double>(static_cast<std::uint32_t>(static_cast<float>(side) * scale)));
  };
  const double ratio = std::min(box(size.width) / size.width, box(size.height) / size.height);
  const auto fit = [&](int side) { return std::max(1, static_cast<int>(std::round(side * ratio))); };
  return {fit(size.width), fit(size.height)};
}

// The JPEG decoder's own reduction (1, 2, 4 or 8) for a picture to be shrunk by
// `factor`.
int jpeg_shrink(double factor) {
  int shrink = 1;
  while (shrink < 8 && factor >= 4.0 * shrink)
    shrink *= 2;
  return shrink;
}

struct ImageFailure {
  bool too_large = false;
  std::string cause;
};

// The first line of what libvips reported, which it then forgets.
ImageFailure vips_failure(const Vips& vips) {
  return {false, image_layer::take_error(vips, "the picture could not be decoded")};
}

// The picture in `bytes` (its first frame), fitted to 768 pixels and encoded as
// an 8-bit JPEG without alpha.
std::expected<std::string, ImageFailure> to_jpeg(const Vips& vips, std::string_view bytes) {
  const std::optional<image_layer::Format> kind = image_layer::sniff(bytes);
  if (!kind) return std::unexpected(ImageFailure{false, "the file is not a PNG, JPEG, WebP or GIF picture"});
  const image_layer::Loader load = image_layer::loader_for(vips, *kind);
  // libvips reads the buffer in place and never writes to it.
  void* data = const_cast<char*>(bytes.data());
  Image image(vips);
  if (load(data, bytes.size(), image.out(), "access", VIPS_ACCESS_SEQUENTIAL, "fail_on", VIPS_FAIL_ON_ERROR,
           nullptr) != 0) {
    return std::unexpected(vips_failure(vips));
  }
  // Only the header is read so far: refuse a picture too big to decode.
  const Size size{vips.vips_image_get_width(image.get()), vips.vips_image_get_height(image.get())};
  const int bands = vips.vips_image_get_bands(image.get());
  if (image_layer::decoded_bytes(vips, image.get()) > kMaxDecodedBytes)
    return std::unexpected(ImageFailure{true, {}});

  const Size target = fitted_size(size);
  // A JPEG can be decoded at 1/2, 1/4 or 1/8 of its size at a fraction of the
  // cost; leave at least a factor of two to the Lanczos pass.
  if (*kind == image_layer::Format::Jpeg) {
    const int shrink = jpeg_shrink(static_cast<double>(size.width) / target.width);
    if (shrink > 1 && load(data, bytes.size(), image.out(), "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                           VIPS_FAIL_ON_ERROR, "shrink", shrink, nullptr) != 0) {
      return std::unexpected(vips_failure(vips));
    }
  }
  // Each step replaces the picture with the operation's result.
  const auto apply = [&](auto operation, auto... arguments) {
    Image next(vips);
    if (operation(image.get(), next.out(), arguments..., nullptr) != 0) return false;
    image = std::move(next);
    return true;
  };
  if (vips.vips_image_hasalpha(image.get()) && !apply(vips.vips_extract_band, 0, "n", bands - 1)) {
    return std::unexpected(vips_failure(vips));
  }
  if (const Size loaded{vips.vips_image_get_width(image.get()), vips.vips_image_get_height(image.get())};
      loaded != target) {
    const double hshrink = static_cast<double>(loaded.width) / target.width;
    const double vshrink = static_cast<double>(loaded.height) / target.height;
    // The Lanczos kernel widens with the factor, and libvips takes it only up to
    // about 300: a thinner strip is box-shrunk first to within a factor of two.
    const double gap = std::max(hshrink, vshrink) > kMaxLanczosFactor ? 2.0 : 0.0;
    if (!apply(vips.vips_reduce, hshrink, vshrink, "kernel", VIPS_KERNEL_LANCZOS3, "gap", gap)) {
      return std::unexpected(vips_failure(vips));
    }
  }
  // JPEG takes 8-bit grey or RGB.
  const VipsBandFormat format = vips.vips_image_get_format(image.get());
  const bool grey = vips.vips_image_get_bands(image.get()) == 1;
  bool converted = true;
  if (vips.vips_image_get_interpretation(image.get()) == VIPS_INTERPRETATION_CMYK) {
    converted = apply(vips.vips_colourspace, VIPS_INTERPRETATION_sRGB);
  } else if (format == VIPS_FORMAT_USHORT) {
    converted = apply(vips.vips_colourspace, grey ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB);
  } else if (format != VIPS_FORMAT_UCHAR) {
    converted = apply(vips.vips_cast_uchar);
  }
  if (!converted) return std::unexpected(vips_failure(vips));

  // Decoding happens here, as the encoder pulls the picture through the steps.
  void* buffer = nullptr;
  std::size_t length = 0;
  if (vips.vips_jpegsave_buffer(image.get(), &buffer, &length, "Q", kJpegQuality, "strip", TRUE, nullptr) !=
      0) {
    return std::unexpected(vips_failure(vips));
  }
  std::string jpeg(static_cast<const char*>(buffer), length);
  vips.g_free(buffer);
  return jpeg;
}

// The paths to view: the strings of `paths`, else `path`.
std::vector<std::string> requested_paths(const Json& args) {
  std::vector<std::string> paths;
  if (args.is_object()) {
    if (const auto list = args.find("paths"); list != args.end() && list->is_array()) {
      for (const Json& element : *list) {
        if (element.is_string()) paths.push_back(element.get<std::string>());
      }
    }
  }
  if (paths.empty()) {
    if (const std::string* path = cli_protocol::string_arg(args, "path")) paths.push_back(*path);
  }
  return paths;
}

// The image entry of one path, or the failure that ends the call.
std::expected<Json, Json> view_one(VipsSession& session, const std::string& path) {
  const auto failure = [&](std::string_view code, std::string_view cause) {
    return std::unexpected(error_result(code, fmt::format("failed to read image '{}': {}", path, cause)));
  };
  if (Status whole = cli_files::reject_nul(path); !whole) return failure("FILE_NOT_FOUND", whole.error());
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return failure("FILE_NOT_FOUND", errno_text());
  const auto too_large = [&] {
    return std::unexpected(error_result("FILE_TOO_LARGE", fmt::format("'{}' is too large to view.", path)));
  };
  if (static_cast<std::uintmax_t>(info.st_size) > kMaxFileBytes) return too_large();
  Result<std::string> bytes = cli_files::read_file(path, kMaxFileBytes);
  if (!bytes) return failure("FILE_READ_FAILED", bytes.error());
  Result<const Vips*> library = session.get();
  if (!library) return failure("FILE_READ_FAILED", library.error());
  std::expected<std::string, ImageFailure> jpeg = to_jpeg(**library, *bytes);
  if (!jpeg) {
    if (jpeg.error().too_large) return too_large();
    return failure("FILE_READ_FAILED", jpeg.error().cause);
  }
  return Json{{"image_url", image_layer::data_url("image/jpeg", *jpeg)}, {"path", path}};
}

}  // namespace

Json view_image(const Json& args) {
  const std::vector<std::string> paths = requested_paths(args);
  if (paths.empty()) return error_result("INVALID_TOOL_ARGUMENTS", "path or paths is required");
  if (paths.size() > kMaxPaths)
    return error_result("TOO_MANY_IMAGES", "view_image accepts at most 4 paths per call.");
  VipsSession session;
  Json images = Json::array();
  for (const std::string& path : paths) {
    std::expected<Json, Json> image = view_one(session, path);
    if (!image) return std::move(image.error());
    images.push_back(std::move(*image));
  }
  Json first = images.front();
  return Json{{"ok", true},
              {"path", std::move(first["path"])},
              {"image_url", std::move(first["image_url"])},
              {"images", std::move(images)}};
}

}  // namespace image_view
