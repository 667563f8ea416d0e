#pragma once
// The one way into libvips. Its functions are reached through a table, so a
// program may open the library at run time (its start-up does not pay for
// libvips and the libraries it loads) while the desktop fills the same table by
// linking. Callers add the functions they need to CORVI_VIPS_FUNCTIONS.
//
// Only the headers of libvips are used here: include this header from few
// files, and add ${VIPS_INCLUDE_DIRS} to their target.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <vips/vips.h>

#include "common/result.h"

namespace image_layer {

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
  X(vips_shrink) \
  X(vips_resize) \
  X(vips_avg) \
  X(vips_colourspace) \
  X(vips_cast_uchar) \
  X(vips_flatten) \
  X(vips_array_double_newv) \
  X(vips_area_unref) \
  X(vips_jpegsave_buffer) \
  X(vips_pngsave_buffer) \
  X(vips_addalpha) \
  X(vips_image_new_from_memory) \
  X(vips_image_write_to_memory) \
  X(g_object_unref) \
  X(g_free) \
  X(g_log_set_default_handler)
// clang-format on

struct Functions {
// NOLINTNEXTLINE(bugprone-macro-parentheses): `name` is declared, not evaluated.
#define CORVI_VIPS_MEMBER(name) decltype(&::name) name = nullptr;
  CORVI_VIPS_FUNCTIONS(CORVI_VIPS_MEMBER)
#undef CORVI_VIPS_MEMBER
};

// Starts libvips with its optional modules (ImageMagick, PDF, HEIF...)
// unloaded: the formats read here are built in, and the modules would widen
// what a crafted file can reach. Starting sets an environment variable, so a
// program whose threads spawn children (and so read the environment) starts
// libvips before those threads.
Status start(const Functions& vips, const char* program_name);

// libvips opened with dlopen and started, for a program that views pictures
// only now and then. The caller shuts it down with vips_shutdown.
Result<Functions> open_at_run_time(const char* program_name);

// The table of the linked library, started on the first call and kept for the
// process (defined in image_layer_linked.cpp, in the corvi_image_layer_linked
// library). The desktop makes that first call before it starts any thread.
Result<const Functions*> linked();

// One reference to an image, released with it.
class Image {
 public:
  explicit Image(const Functions& vips) : vips_(&vips) {}
  ~Image() { reset(); }
  Image(Image&& other) noexcept : vips_(other.vips_), image_(std::exchange(other.image_, nullptr)) {}
  Image& operator=(Image&& other) noexcept {
    std::swap(vips_, other.vips_);
    std::swap(image_, other.image_);
    return *this;
  }
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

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

  const Functions* vips_;
  VipsImage* image_ = nullptr;
};

enum class Format { Jpeg, Png, Gif, Webp };

// The format of the bytes themselves, whatever the file is called.
std::optional<Format> sniff(std::string_view bytes);

using Loader = decltype(&::vips_pngload_buffer);
Loader loader_for(const Functions& vips, Format format);

// What decoding the whole of `image` would take, from its header alone.
std::uint64_t decoded_bytes(const Functions& vips, VipsImage* image);

// The first line of what libvips reported (or `fallback` when it said
// nothing); libvips then forgets it.
std::string take_error(const Functions& vips, std::string_view fallback);

// "data:<mime>;base64,..." of `bytes`.
std::string data_url(std::string_view mime, std::string_view bytes);

struct Size {
  int width = 0;
  int height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};
Size size_of(const Functions& vips, VipsImage* image);

struct OpenOptions {
  // A JPEG decoded at 1/2, 1/4 or 1/8 of its size, at a fraction of the cost.
  int jpeg_shrink = 1;
  // Damaged data fails the decode instead of leaving grey rows.
  bool fail_on_error = false;
};

// The first frame of `bytes`, read sequentially: only the header is read here,
// and the pixels are decoded once, as a consumer pulls them through, so memory
// stays near what the consumer keeps. `bytes` must outlive the image.
Result<Image> open_sequential(const Functions& vips, std::string_view bytes, Format format,
                              const OpenOptions& options = {});

// The largest JPEG shrink-on-load factor that still leaves `from` at least as
// large as `to`.
int jpeg_shrink_for(Size from, Size to);

// Scaled to exactly `to`: whole factors by box averaging, the rest (and any
// enlargement) by the triangle filter.
Result<Image> resize_exact(const Functions& vips, Image image, Size to);

// The image as PNG, in its own pixel layout, without metadata.
Result<std::string> encode_png(const Functions& vips, const Image& image);

// 8-bit RGBA pixels, straight alpha, 4 bytes a pixel, rows top to bottom.
struct Rgba {
  Size size;
  std::vector<std::uint8_t> pixels;
};

// The whole image decoded and converted to 8-bit sRGB with an alpha band
// (opaque when it had none).
Result<Rgba> to_rgba(const Functions& vips, const Image& image);

// The pixels as an 8-bit RGBA PNG with the encoder's default settings.
Result<std::string> encode_rgba_png(const Functions& vips, const Rgba& image);

// Pulls every pixel through the decoder: a damaged file fails here.
Status decode_all(const Functions& vips, const Image& image);

}  // namespace image_layer
