/*
 * Turns picture bytes into scaled images, raw pixels, PNGs or data URLs, calling libvips through a
 * table of function pointers that the caller passes in. The table must be filled and the library
 * started before the helpers that take it are used. Opening and resizing mostly build a lazy
 * pipeline, so damaged pixel data can surface later, when an encoder, to_rgba or decode_all pulls
 * the pixels through. A failed operation leaves its text in libvips's error buffer, and take_error
 * moves that text into the returned failure.
 */
#include "common/image_layer.h"

#include <dlfcn.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>

#include "common/jpeg_stream.h"
#include "common/text.h"

namespace image_layer {
namespace {

void ignore_log(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

}  // namespace

Result<Functions> open_at_run_time(const char* program_name) {
  // Libtool names the library by current minus age, so current 59 with age 17 opens libvips.so.42,
  // the binary interface these headers describe.
  static const std::string kLibrary = fmt::format("libvips.so.{}", VIPS_LIBRARY_CURRENT - VIPS_LIBRARY_AGE);
  // The handle is not closed after success, because the returned table points into the library.
  void* library = ::dlopen(kLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return failf("libvips is not available: {}", ::dlerror());
  Functions vips;
// Each pointer takes its type from the header's declaration, and the first name not found returns
// from the whole function. A lookup on this handle also searches the libraries libvips depends on,
// which is how the GLib names resolve.
#define CORVI_VIPS_RESOLVE(name)                                            \
  vips.name = reinterpret_cast<decltype(&::name)>(::dlsym(library, #name)); \
  if (vips.name == nullptr) return failf("libvips is not available: {} is missing", #name);
  CORVI_VIPS_FUNCTIONS(CORVI_VIPS_RESOLVE)
#undef CORVI_VIPS_RESOLVE
  // Standard error belongs to the program's protocol; decoder warnings have no reader.
  vips.g_log_set_default_handler(ignore_log, nullptr);
  // Starting calls through the table, so it must come after the lookups; the log handler is
  // already in place to silence messages from start-up.
  CORVI_TRY_STATUS(start(vips, program_name));
  return vips;
}

Status start(const Functions& vips, const char* program_name) {
  // An install prefix holding nothing keeps the optional modules unloaded; set
  // here, libvips does not set one of its own.
  ::setenv("VIPSHOME", "/dev/null", 1);
  if (vips.vips_init(program_name) != 0) return failf("libvips did not start: {}", vips.vips_error_buffer());
  return {};
}

std::optional<Format> sniff(std::string_view bytes) {
  if (bytes.starts_with("\xFF\xD8\xFF")) return Format::Jpeg;
  if (bytes.starts_with("\x89PNG\r\n\x1A\n")) return Format::Png;
  if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return Format::Gif;
  // Bytes 4 to 7 hold the RIFF chunk size, which varies, so they are skipped. The length test
  // comes first because substr throws when it starts past the end.
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return Format::Webp;
  return std::nullopt;
}

Loader loader_for(const Functions& vips, Format format) {
  switch (format) {
    case Format::Jpeg:
      return vips.vips_jpegload_buffer;
    case Format::Png:
      return vips.vips_pngload_buffer;
    case Format::Gif:
      return vips.vips_gifload_buffer;
    case Format::Webp:
      return vips.vips_webpload_buffer;
  }
  // No enumerator gets here. open_sequential calls the loader without a null check, so a new
  // Format needs its own case above.
  return nullptr;
}

std::uint64_t decoded_bytes(const Functions& vips, VipsImage* image) {
  // Each factor is widened before multiplying: 40000 by 30000 pixels with 4 one-byte bands is 4.8
  // billion, too large for 32 bits.
  return static_cast<std::uint64_t>(vips.vips_image_get_width(image)) *
         static_cast<std::uint64_t>(vips.vips_image_get_height(image)) *
         static_cast<std::uint64_t>(vips.vips_image_get_bands(image)) *
         vips.vips_format_sizeof(vips.vips_image_get_format(image));
}

std::string take_error(const Functions& vips, std::string_view fallback) {
  std::string_view message = vips.vips_error_buffer();
  message = text::trim(message.substr(0, message.find('\n')));
  // The text is copied before the clear below, since `message` still points into libvips's buffer.
  std::string line(message.empty() ? fallback : message);
  vips.vips_error_clear();
  return line;
}

std::string data_url(std::string_view mime, std::string_view bytes) {
  const std::string prefix = fmt::format("data:{};base64,", mime);
  // Base64 writes 4 characters for each started group of 3 bytes: 5 bytes give 2 groups, so 8
  // characters, plus one for the NUL that the resize below cuts off.
  std::string out(prefix.size() + (4 * ((bytes.size() + 2) / 3)) + 1, '\0');
  std::copy(prefix.begin(), prefix.end(), out.begin());
  // Encoded in place after the prefix; the encoder adds a terminating NUL.
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + prefix.size()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(prefix.size() + static_cast<std::size_t>(written));
  return out;
}

Size size_of(const Functions& vips, VipsImage* image) {
  return {vips.vips_image_get_width(image), vips.vips_image_get_height(image)};
}

Result<Image> open_sequential(const Functions& vips, std::string_view bytes, Format format,
                              const OpenOptions& options) {
  // libvips does not fail every truncated JPEG, whatever it is asked to fail
  // on: its threaded decode took about one half JPEG in a hundred for a
  // picture with grey rows. So the stream's end is looked for first.
  if (options.fail_on_error && format == Format::Jpeg && !jpeg_stream::end_of(bytes))
    return fail("the JPEG data stops before its end marker");
  // libvips reads the buffer in place and never writes to it.
  void* data = const_cast<char*>(bytes.data());
  const VipsFailOn fail_on = options.fail_on_error ? VIPS_FAIL_ON_ERROR : VIPS_FAIL_ON_NONE;
  Image image(vips);
  const Loader load = loader_for(vips, format);
  // The shrink option is passed just for a JPEG with a factor above 1. The arguments are variadic,
  // so the closing nullptr is what ends the option list.
  const int status = format == Format::Jpeg && options.jpeg_shrink > 1
                         ? load(data, bytes.size(), image.out(), "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                fail_on, "shrink", options.jpeg_shrink, nullptr)
                         : load(data, bytes.size(), image.out(), "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                fail_on, nullptr);
  if (status != 0) return fail(take_error(vips, "the image could not be decoded"));
  return image;
}

int jpeg_shrink_for(Size from, Size to) {
  int shrink = 1;
  // Doubles while the next factor still covers both sides. From 4000x3000 to 900x700 it reaches 4
  // (1000x750) and stops, as 8 would leave 500x375.
  while (shrink < 8 && from.width >= to.width * shrink * 2 && from.height >= to.height * shrink * 2)
    shrink *= 2;
  return shrink;
}

Result<Image> resize_exact(const Functions& vips, Image image, Size to) {
  const Size from = size_of(vips, image.get());
  // Whole-number division finds the box factor, so both sides of `to` must be above zero. An
  // enlargement divides to 0 and is raised to 1. For 1200 to 500 the factor is 2, leaving 600 for
  // the filter to bring down.
  const int hbox = std::max(1, from.width / to.width);
  const int vbox = std::max(1, from.height / to.height);
  if (hbox > 1 || vbox > 1) {
    Image boxed(vips);
    if (vips.vips_shrink(image.get(), boxed.out(), static_cast<double>(hbox), static_cast<double>(vbox),
                         nullptr) != 0)
      return fail(take_error(vips, "the image could not be scaled"));
    image = std::move(boxed);
  }
  // Measured again because libvips rounds the shrunk size; scales taken from the original size
  // would miss `to`.
  const Size left = size_of(vips, image.get());
  if (left == to) return image;
  Image scaled(vips);
  const double hscale = static_cast<double>(to.width) / left.width;
  const double vscale = static_cast<double>(to.height) / left.height;
  if (vips.vips_resize(image.get(), scaled.out(), hscale, "vscale", vscale, "kernel", VIPS_KERNEL_LINEAR,
                       nullptr) != 0)
    return fail(take_error(vips, "the image could not be scaled"));
  return scaled;
}

Result<std::string> encode_png(const Functions& vips, const Image& image) {
  void* buffer = nullptr;
  std::size_t length = 0;
  // For a lazily opened image the decoding happens inside this call, so a decoder's error can be
  // reported here too.
  if (vips.vips_pngsave_buffer(image.get(), &buffer, &length, "strip", TRUE, nullptr) != 0)
    return fail(take_error(vips, "the image could not be encoded"));
  std::string png(static_cast<const char*>(buffer), length);
  vips.g_free(buffer);
  return png;
}

Result<Rgba> to_rgba(const Functions& vips, const Image& image) {
  Image srgb(vips);
  // Colour conversion comes first so that grey or other layouts become RGB before the band count
  // is judged.
  if (vips.vips_colourspace(image.get(), srgb.out(), VIPS_INTERPRETATION_sRGB, nullptr) != 0)
    return fail(take_error(vips, "the image could not be converted to RGB"));
  Image bytes(vips);
  if (vips.vips_cast_uchar(srgb.get(), bytes.out(), nullptr) != 0)
    return fail(take_error(vips, "the image could not be converted to 8 bits"));
  Image rgba(vips);
  if (vips.vips_image_get_bands(bytes.get()) == 4) {
    rgba = std::move(bytes);
  } else if (vips.vips_addalpha(bytes.get(), rgba.out(), nullptr) != 0) {
    return fail(take_error(vips, "the image could not take an alpha band"));
  }
  // Extra bands are refused: an image with 5 bands gains alpha, reaches 6 and fails here.
  if (vips.vips_image_get_bands(rgba.get()) != 4) return fail("the image has an unexpected number of bands");
  std::size_t length = 0;
  void* memory = vips.vips_image_write_to_memory(rgba.get(), &length);
  if (memory == nullptr) return fail(take_error(vips, "the image could not be decoded"));
  Rgba out{size_of(vips, rgba.get()), {}};
  const auto* begin = static_cast<const std::uint8_t*>(memory);
  out.pixels.assign(begin, begin + length);
  vips.g_free(memory);
  // Holds the promise of 4 bytes a pixel, so a 3x2 image must give exactly 24 bytes.
  if (out.pixels.size() != static_cast<std::size_t>(out.size.width) * out.size.height * 4)
    return fail("the image decoded to an unexpected length");
  return out;
}

Result<std::string> encode_rgba_png(const Functions& vips, const Rgba& image) {
  // libvips reads the caller's pixels in place, so `image` must stay alive and unchanged until the
  // save below ends.
  Image wrapped(vips);
  *wrapped.out() = vips.vips_image_new_from_memory(image.pixels.data(), image.pixels.size(), image.size.width,
                                                   image.size.height, 4, VIPS_FORMAT_UCHAR);
  if (wrapped.get() == nullptr) return fail(take_error(vips, "the image could not be encoded"));
  void* buffer = nullptr;
  std::size_t length = 0;
  if (vips.vips_pngsave_buffer(wrapped.get(), &buffer, &length, nullptr) != 0)
    return fail(take_error(vips, "the image could not be encoded"));
  std::string png(static_cast<const char*>(buffer), length);
  vips.g_free(buffer);
  return png;
}

Status decode_all(const Functions& vips, const Image& image) {
  double average = 0;
  // Averaging has to visit each pixel, which forces the full decode; the result itself is dropped.
  // A sequentially opened image allows one pass, so reading its pixels afterwards means opening it
  // again.
  if (vips.vips_avg(image.get(), &average, nullptr) != 0)
    return fail(take_error(vips, "the image could not be decoded"));
  return {};
}

}  // namespace image_layer
