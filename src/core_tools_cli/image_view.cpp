#include "core_tools_cli/image_view.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include <vips/vips.h>

#include "common/text.h"
#include "core_tools_cli/cli_files.h"
#include "core_tools_cli/cli_protocol.h"

namespace image_view {
namespace {

using cli_protocol::error_result;

constexpr std::size_t kMaxPaths = 4;
constexpr std::size_t kMaxFileBytes = 20971520;
constexpr std::uint64_t kMaxDecodedBytes = 536870912;
constexpr int kMaxEdge = 768;
constexpr int kJpegQuality = 75;
constexpr double kMaxLanczosFactor = 100;

// ------------------------------------------------------------ libvips

// libvips and the hundred libraries it depends on take tens of milliseconds to
// load, which every Skill request would pay if the program linked them; the
// library is opened only when a picture is viewed.
// clang-format off
#define CORVI_VIPS_FUNCTIONS(X) \
  X(vips_init) \
  X(vips_shutdown) \
  X(vips_error_buffer) \
  X(vips_error_clear) \
  X(vips_jpegload_buffer) \
  X(vips_pngload_buffer) \
  X(vips_webpload_buffer) \
  X(vips_gifload_buffer) \
  X(vips_image_get_width) \
  X(vips_image_get_height) \
  X(vips_image_get_bands) \
  X(vips_image_get_format) \
  X(vips_image_get_interpretation) \
  X(vips_format_sizeof) \
  X(vips_image_hasalpha) \
  X(vips_extract_band) \
  X(vips_reduce) \
  X(vips_colourspace) \
  X(vips_cast_uchar) \
  X(vips_jpegsave_buffer) \
  X(g_object_unref) \
  X(g_free) \
  X(g_log_set_default_handler)
// clang-format on

struct Vips {
// NOLINTNEXTLINE(bugprone-macro-parentheses): `name` is declared, not evaluated.
#define CORVI_VIPS_MEMBER(name) decltype(&::name) name = nullptr;
  CORVI_VIPS_FUNCTIONS(CORVI_VIPS_MEMBER)
#undef CORVI_VIPS_MEMBER
};

void ignore_log(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

Result<Vips> load_vips() {
  static const std::string kLibrary = fmt::format("libvips.so.{}", VIPS_LIBRARY_CURRENT - VIPS_LIBRARY_AGE);
  void* library = ::dlopen(kLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return failf("libvips is not available: {}", ::dlerror());
  Vips vips;
#define CORVI_VIPS_RESOLVE(name)                                            \
  vips.name = reinterpret_cast<decltype(&::name)>(::dlsym(library, #name)); \
  if (vips.name == nullptr) return failf("libvips is not available: {} is missing", #name);
  CORVI_VIPS_FUNCTIONS(CORVI_VIPS_RESOLVE)
#undef CORVI_VIPS_RESOLVE
  // Standard error belongs to the protocol; decoder warnings have no reader.
  vips.g_log_set_default_handler(ignore_log, nullptr);
  // An install prefix holding nothing keeps libvips from loading its optional modules
  // (ImageMagick, PDF, HEIF...): the four formats read here are built in, and the
  // modules would cost start-up time and widen what a crafted file can reach.
  ::setenv("VIPSHOME", "/dev/null", 1);
  if (vips.vips_init("corvi-core-tools-cli") != 0)
    return failf("libvips did not start: {}", vips.vips_error_buffer());
  return vips;
}

// libvips for one run of the tool: opened at first use, and shut down at the
// end so no worker thread outlives the tool.
class VipsSession {
 public:
  VipsSession() = default;
  VipsSession(const VipsSession&) = delete;
  VipsSession& operator=(const VipsSession&) = delete;
  ~VipsSession() {
    if (vips_ && *vips_) (*vips_)->vips_shutdown();
  }

  Result<const Vips*> get() {
    if (!vips_) vips_ = load_vips();
    if (!*vips_) return fail(vips_->error());
    return &**vips_;
  }

 private:
  std::optional<Result<Vips>> vips_;
};

// One reference to an image, released with it.
class Image {
 public:
  explicit Image(const Vips& vips) : vips_(&vips) {}
  ~Image() { reset(); }
  Image(Image&& other) noexcept : vips_(other.vips_), image_(std::exchange(other.image_, nullptr)) {}
  Image& operator=(Image&& other) noexcept {
    std::swap(image_, other.image_);
    return *this;
  }

  VipsImage* get() const { return image_; }
  // The slot an operation writes its result into; the old image is released.
  VipsImage** out() {
    reset();
    return &image_;
  }

 private:
  void reset() {
    if (image_ != nullptr) vips_->g_object_unref(image_);
    image_ = nullptr;
  }

  const Vips* vips_;
  VipsImage* image_ = nullptr;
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

using Loader = decltype(&::vips_pngload_buffer);

// The decoder for the bytes' own format, whatever the file is called.
Loader loader_for(const Vips& vips, std::string_view bytes) {
  if (bytes.starts_with("\xFF\xD8\xFF")) return vips.vips_jpegload_buffer;
  if (bytes.starts_with("\x89PNG\r\n\x1A\n")) return vips.vips_pngload_buffer;
  if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return vips.vips_gifload_buffer;
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP")
    return vips.vips_webpload_buffer;
  return nullptr;
}

struct ImageFailure {
  bool too_large = false;
  std::string cause;
};

// The first line of what libvips reported, which it then forgets.
ImageFailure vips_failure(const Vips& vips) {
  std::string_view message = vips.vips_error_buffer();
  message = text::trim(message.substr(0, message.find('\n')));
  ImageFailure failure{false, message.empty() ? "the picture could not be decoded" : std::string(message)};
  vips.vips_error_clear();
  return failure;
}

// The picture in `bytes` (its first frame), fitted to 768 pixels and encoded as
// an 8-bit JPEG without alpha.
std::expected<std::string, ImageFailure> to_jpeg(const Vips& vips, std::string_view bytes) {
  const Loader load = loader_for(vips, bytes);
  if (load == nullptr)
    return std::unexpected(ImageFailure{false, "the file is not a PNG, JPEG, WebP or GIF picture"});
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
  const std::uint64_t decoded = static_cast<std::uint64_t>(size.width) *
                                static_cast<std::uint64_t>(size.height) * static_cast<std::uint64_t>(bands) *
                                vips.vips_format_sizeof(vips.vips_image_get_format(image.get()));
  if (decoded > kMaxDecodedBytes) return std::unexpected(ImageFailure{true, {}});

  const Size target = fitted_size(size);
  // A JPEG can be decoded at 1/2, 1/4 or 1/8 of its size at a fraction of the
  // cost; leave at least a factor of two to the Lanczos pass.
  if (load == vips.vips_jpegload_buffer) {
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

std::string jpeg_data_url(std::string_view jpeg) {
  static constexpr std::string_view kPrefix = "data:image/jpeg;base64,";
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out(kPrefix.size() + (jpeg.size() + 2) / 3 * 4, '=');
  std::copy(kPrefix.begin(), kPrefix.end(), out.begin());
  const auto* in = reinterpret_cast<const unsigned char*>(jpeg.data());
  char* next = out.data() + kPrefix.size();
  std::size_t i = 0;
  for (; i + 3 <= jpeg.size(); i += 3, next += 4) {
    const std::uint32_t triple = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    next[0] = kAlphabet[triple >> 18];
    next[1] = kAlphabet[(triple >> 12) & 63];
    next[2] = kAlphabet[(triple >> 6) & 63];
    next[3] = kAlphabet[triple & 63];
  }
  if (const std::size_t left = jpeg.size() - i; left > 0) {
    const std::uint32_t triple = (in[i] << 16) | (left == 2 ? in[i + 1] << 8 : 0);
    next[0] = kAlphabet[triple >> 18];
    next[1] = kAlphabet[(triple >> 12) & 63];
    if (left == 2) next[2] = kAlphabet[(triple >> 6) & 63];
  }
  return out;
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
  return Json{{"image_url", jpeg_data_url(*jpeg)}, {"path", path}};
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
