/*
 * Composites SVG and PNG layers over a plain background and publishes the result as a PNG inside
 * the project's file root. `render` drives it: the JSON is parsed into a Frame, limits are
 * checked, then each layer is read, rasterised and blended onto one canvas in array order. The
 * encoded canvas is staged, committed and read back for comparison before success is reported.
 * Pixel buffers passed between steps hold straight, not premultiplied, RGBA. `compose_image` wraps
 * `render` and turns its text errors into a structured tool error.
 */
#include "core_tools/storyboard_frame.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include <cairo.h>
#include <librsvg/rsvg.h>
#include <re2/re2.h>

#include "common/crypto.h"
#include "common/fd_io.h"
#include "common/text.h"
#include "core_tools/lanczos_resample.h"
#include "files/confined_open.h"
#include "files/corvi_files.h"

namespace storyboard_frame {
namespace {

namespace fs = std::filesystem;
using image_layer::Rgba;
using image_layer::Size;
using tool_result::CoreToolError;

constexpr std::size_t kMaxLayers = 100;
constexpr std::uint64_t kMaxSide = 16384;
// Tighter than the side limit alone: 4096x4096 just fits, and a side of 16384 leaves at most 1024
// for the other.
constexpr std::uint64_t kMaxPixels = 16777216;
constexpr std::size_t kSvgLimit = 256000;
constexpr std::size_t kPngLimit = 16000000;
constexpr std::size_t kLayersLimit = 64000000;
// Must not exceed kPngLimit, because `verify` reads the published file back under that limit.
constexpr std::size_t kOutputLimit = 16000000;
constexpr std::uint64_t kDecoderLimit = 512ULL << 20;
constexpr const char* kCancelled = "Rendering cancelled before publication";
constexpr const char* kChanged = "Output changed after publication; inspect it before retrying";

// ---- the document readers

std::string expected_names(std::span<const std::string_view> names) {
  std::string out;
  for (const std::string_view name : names)
    out += fmt::format("{}`{}`", out.empty() ? "" : ", ", name);
  return out;
}

std::string unknown_field(std::string_view key, std::span<const std::string_view> names) {
  return fmt::format("unknown field `{}`, expected one of {}", key, expected_names(names));
}

// Integers are accepted too. Range and finiteness are not checked here; `render` does that before
// the values are used.
Status read_f32(const Json& value, float& out) {
  if (!value.is_number()) return fail(json_policy::invalid_type(value, "f32"));
  out = static_cast<float>(value.get<double>());
  return {};
}

template <class T>
Status read_into(const Json& value, T& out) {
  // On failure this returns early and `out` keeps its old value.
  CORVI_TRY(read, json_policy::read<T>(value));
  out = std::move(read);
  return {};
}

// The members of an object in byte order of their names, as the document's
// reader meets them.
std::vector<std::pair<std::string_view, const Json*>> sorted_members(const Json& object) {
  // Views and pointers borrow from `object`, which must outlive the list. Sorting also settles
  // which error is reported when several members are bad: the first by name.
  std::vector<std::pair<std::string_view, const Json*>> members;
  for (auto it = object.begin(); it != object.end(); ++it)
    members.emplace_back(it.key(), &it.value());
  std::ranges::sort(members, {}, &std::pair<std::string_view, const Json*>::first);
  return members;
}

// The position of a name is its case number in `read_frame_field` and its place in the array form,
// so the two must be changed together.
constexpr std::array<std::string_view, 5> kFrameFields = {"outputPath", "width", "height", "background",
                                                          "layers"};
// Tied by position to the cases of `read_layer_field` in the same way.
constexpr std::array<std::string_view, 6> kLayerFields = {"path", "x", "y", "scale", "opacity", "blendMode"};
// `read_blend` casts a position in this list to Blend, so the order must match the enum's values.
constexpr std::array<std::string_view, 3> kBlendNames = {"normal", "multiply", "screen"};

Status read_layers(const Json& value, std::vector<Layer>& out) {
  if (!value.is_array()) return fail(json_policy::invalid_type(value, "a sequence"));
  out.clear();
  for (const Json& element : value) {
    CORVI_TRY(layer, read_layer(element));
    out.push_back(std::move(layer));
  }
  return {};
}

Status read_frame_field(std::size_t index, const Json& value, Frame& frame) {
  switch (index) {
    case 0:
      return read_into(value, frame.output_path);
    case 1:
      return read_into(value, frame.width);
    case 2:
      return read_into(value, frame.height);
    case 3:
      return read_into(value, frame.background);
    // Only index 4 arrives here, since `read_record` never passes an index beyond the field list.
    default:
      return read_layers(value, frame.layers);
  }
}

Status read_layer_field(std::size_t index, const Json& value, Layer& layer) {
  switch (index) {
    case 0:
      return read_into(value, layer.path);
    case 1:
      return read_into(value, layer.x);
    case 2:
      return read_into(value, layer.y);
    case 3:
      return read_f32(value, layer.scale);
    case 4:
      return read_f32(value, layer.opacity);
    default: {
      CORVI_TRY(blend, read_blend(value));
      layer.blend_mode = blend;
      return {};
    }
  }
}

// One record of `Fields` from an object or an array. The first `required`
// fields must be present (in an array: the array must reach them).
template <class T, std::size_t N>
Result<T> read_record(const Json& value, const std::array<std::string_view, N>& fields,
                      std::span<const std::size_t> required, std::string_view name,
                      Status (*read_field)(std::size_t, const Json&, T&)) {
  // A field that is not supplied keeps the value T's own initialisers gave it.
  T record;
  std::array<bool, N> seen{};
  if (value.is_array()) {
    // Checked before the loop, as a longer array would index past `seen`.
    if (value.size() > N) return failf("invalid length {}, expected fewer elements in array", value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
      CORVI_TRY_STATUS(read_field(i, value[i], record));
      seen[i] = true;
    }
    // Being positional, the array form can make an optional field compulsory. A Frame of four
    // elements lacks "layers" at index 4 and fails, so "background" at index 3 can be left out
    // only in the object form.
    for (const std::size_t i : required) {
      if (!seen[i])
        return failf("invalid length {}, expected struct {} with {} elements", value.size(), name, N);
    }
    return record;
  }
  if (!value.is_object()) return fail(json_policy::invalid_type(value, fmt::format("struct {}", name)));
  for (const auto& [key, member] : sorted_members(value)) {
    const auto found = std::ranges::find(fields, key);
    // An unknown name refuses the whole record, so a misspelt optional field is reported instead
    // of silently taking its default.
    if (found == fields.end()) return fail(unknown_field(key, fields));
    const auto index = static_cast<std::size_t>(found - fields.begin());
    CORVI_TRY_STATUS(read_field(index, *member, record));
    seen[index] = true;
  }
  for (const std::size_t i : required) {
    if (!seen[i]) return failf("missing field `{}`", fields[i]);
  }
  return record;
}

// ---- checks

constexpr bool portable_lead(char c) {
  // The dot is left out, so no path segment can begin with one; that excludes ".", ".." and hidden
  // names in one rule.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Accepts slash-separated ASCII segments such as "images/shot-1.png".
bool portable(std::string_view path) {
  if (path.empty()) return false;
  bool segment_start = true;
  for (const char c : path) {
    if (c == '/') {
      // A slash where a segment should start means a leading or a doubled slash: "/a" and "a//b"
      // are both refused.
      if (segment_start) return false;
      segment_start = true;
      continue;
    }
    if (segment_start ? !portable_lead(c) : !(portable_lead(c) || c == '.')) return false;
    segment_start = false;
  }
  // Still waiting for a segment here means the path ended in a slash.
  return !segment_start;
}

// Purely lexical, with no disk access: "/p/../q" is refused even if it names a real folder.
bool plain_absolute(const fs::path& root) {
  if (!root.is_absolute()) return false;
  return std::ranges::none_of(root, [](const fs::path& part) { return part == "." || part == ".."; });
}

// ---- layers

const RE2& svg_element() {
  // Compiled once, on first use. The text must open with "<svg" and whitespace, so a leading XML
  // declaration or a bare "<svg>" does not match.
  static const RE2 pattern(R"(^\s*<svg\s[\s\S]*</svg>\s*$)");
  return pattern;
}

const RE2& svg_dynamic() {
  // Matches anywhere in the text, including inside attribute values. References within the same
  // file are refused too: a fill of url(#g) fails, and so does href="#a". Backslashes and "&#" are
  // on the list because an escape could spell one of the other words without matching it.
  static const RE2 pattern(
      R"((?i)<!|<\?|<\s*(?:script|foreignObject|image|use|style|animate\w*|set|filter)\b|\bon\w+\s*=|(?:href|src)\s*=|url\s*\(|image(?:-set)?\s*\(|&#|\\|@import)");
  return pattern;
}

// Owns a GLib error for one scope. The pointer must start null for GLib to fill it, and a copy of
// this struct would free the error twice.
struct GErrorText {
  GError* error = nullptr;
  ~GErrorText() {
    if (error != nullptr) g_error_free(error);
  }
  std::string take(std::string_view fallback) const {
    // The message is copied out, so the returned text outlives the error.
    return error != nullptr && error->message != nullptr ? std::string(error->message)
                                                         : std::string(fallback);
  }
};

Result<Rgba> raster_svg(std::string_view bytes, float scale) {
  if (!text::is_valid_utf8(bytes)) return fail("invalid utf-8 sequence in SVG text");
  const re2::StringPiece piece(bytes.data(), bytes.size());
  if (!RE2::PartialMatch(piece, svg_element()) || RE2::PartialMatch(piece, svg_dynamic()))
    return fail(
        "SVG must be standalone and static; use separate PNG layers and AE reconstruction notes for effects");

  // Loaded from memory with no base address: nothing outside the text resolves.
  GErrorText error;
  std::unique_ptr<RsvgHandle, decltype(&g_object_unref)> handle(
      rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(bytes.data()), bytes.size(), &error.error),
      g_object_unref);
  if (!handle) return fail(error.take("the SVG could not be parsed"));
  double width = 0;
  double height = 0;
  // This fails when the size has no pixel value, for instance percentages. The viewBox then stands
  // in: "0 0 200 100" gives 200x100.
  if (rsvg_handle_get_intrinsic_size_in_pixels(handle.get(), &width, &height) == FALSE) {
    gboolean has_width = FALSE;
    gboolean has_height = FALSE;
    gboolean has_viewbox = FALSE;
    RsvgLength unused_width;
    RsvgLength unused_height;
    RsvgRectangle viewbox;
    rsvg_handle_get_intrinsic_dimensions(handle.get(), &has_width, &unused_width, &has_height, &unused_height,
                                         &has_viewbox, &viewbox);
    if (has_viewbox == FALSE) return fail("SVG has neither a pixel size nor a viewBox");
    width = viewbox.width;
    height = viewbox.height;
  }
  // Done before allocation, which bounds the surface. It also refuses a zero or non-finite width
  // or height, so the divisions below have a usable divisor.
  CORVI_TRY(size, scaled(static_cast<float>(width), static_cast<float>(height), scale));

  std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface(
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size.width, size.height), cairo_surface_destroy);
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return fail("Cannot allocate SVG layer");
  {
    // The inner scope destroys the drawing context before the pixels are read.
    std::unique_ptr<cairo_t, decltype(&cairo_destroy)> cr(cairo_create(surface.get()), cairo_destroy);
    // Each axis has its own factor because the size was rounded: 10.4x10.6 at scale 1 becomes
    // 10x11, and the drawing is stretched slightly to fill it exactly.
    cairo_scale(cr.get(), size.width / width, size.height / height);
    const RsvgRectangle viewport{0, 0, width, height};
    GErrorText render_error;
    if (rsvg_handle_render_document(handle.get(), cr.get(), &viewport, &render_error.error) == FALSE)
      return fail(render_error.take("the SVG could not be rendered"));
  }
  // Cairo requires a flush before the surface memory is read directly.
  cairo_surface_flush(surface.get());
  // Rows may be padded, so they are addressed by stride and not by width times 4.
  const int stride = cairo_image_surface_get_stride(surface.get());
  const unsigned char* data = cairo_image_surface_get_data(surface.get());
  if (data == nullptr || stride < size.width * 4) return fail("Invalid SVG pixels");

  // Cairo keeps premultiplied native-endian ARGB words; the canvas takes straight RGBA.
  Rgba out{size, std::vector<std::uint8_t>(static_cast<std::size_t>(size.width) * size.height * 4)};
  for (int y = 0; y < size.height; ++y) {
    for (int x = 0; x < size.width; ++x) {
      std::uint32_t word = 0;
      // Copying into a whole word keeps the shifts below correct on either byte order.
      std::memcpy(&word, data + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4, 4);
      const std::uint32_t a = word >> 24;
      std::uint8_t* pixel = &out.pixels[(static_cast<std::size_t>(y) * size.width + x) * 4];
      const std::array<std::uint32_t, 3> rgb = {(word >> 16) & 0xFF, (word >> 8) & 0xFF, word & 0xFF};
      // Undoes the premultiplication, with a / 2 rounding to nearest: colour 64 at alpha 128 gives
      // (16320 + 64) / 128 = 128. Zero alpha would divide by zero, and the cap keeps a colour
      // larger than its alpha within a byte.
      for (std::size_t c = 0; c < 3; ++c)
        pixel[c] =
            a == 0 ? 0 : static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (rgb[c] * 255 + a / 2) / a));
      pixel[3] = static_cast<std::uint8_t>(a);
    }
  }
  return out;
}

Result<Rgba> raster_png(const image_layer::Functions& vips, std::string_view bytes, float scale) {
  CORVI_TRY(image,
            image_layer::open_sequential(vips, bytes, image_layer::Format::Png, {.fail_on_error = true}));
  // Both this limit and the size check below come before `to_rgba` is asked for the full pixels.
  if (image_layer::decoded_bytes(vips, image.get()) > kDecoderLimit)
    return fail("Image exceeds the decoder's memory limit of 512 MiB");
  const Size own = image_layer::size_of(vips, image.get());
  // The image's own size must be within limits as well, so a PNG 20000 pixels wide is refused even
  // at scale 0.1.
  CORVI_TRY_STATUS(dimensions(static_cast<std::uint64_t>(own.width), static_cast<std::uint64_t>(own.height)));
  CORVI_TRY(size, scaled(static_cast<float>(own.width), static_cast<float>(own.height), scale));
  CORVI_TRY(pixels, image_layer::to_rgba(vips, image));
  // Compares rounded sizes, so a scale close to 1 also skips resampling: 10 pixels at 1.04 is
  // still 10.
  if (size == own) return pixels;
  return lanczos_resample::resize(pixels, size);
}

// Rounds halves upwards for the non-negative values used here, so 127.5 becomes 128, and clamps
// before narrowing.
std::uint8_t channel(float value) {
  return static_cast<std::uint8_t>(std::clamp(std::round(value), 0.0F, 255.0F));
}

std::string errno_text(int code) {
  return std::strerror(code);  // NOLINT(concurrency-mt-unsafe): messages are constant tables on glibc
}

}  // namespace

Result<Frame> read_frame(const Json& value) {
  // Index 3, "background", is the one optional field; its default still goes through `color` in
  // `render`.
  static constexpr std::array<std::size_t, 4> kRequired = {0, 1, 2, 4};
  return read_record<Frame>(value, kFrameFields, kRequired, "Frame", read_frame_field);
}

Result<Layer> read_layer(const Json& value) {
  // Only "path" is required.
  static constexpr std::array<std::size_t, 1> kRequired = {0};
  return read_record<Layer>(value, kLayerFields, kRequired, "Layer", read_layer_field);
}

Result<Blend> read_blend(const Json& value) {
  const auto variant = [](std::string_view name) -> Result<Blend> {
    const auto found = std::ranges::find(kBlendNames, name);
    if (found == kBlendNames.end())
      return failf("unknown variant `{}`, expected one of {}", name, expected_names(kBlendNames));
    return static_cast<Blend>(found - kBlendNames.begin());
  };
  // Two spellings are accepted: "multiply" and {"multiply": null}. In the second, the name is
  // checked before the value.
  if (value.is_string()) return variant(value.get_ref<const std::string&>());
  if (value.is_object()) {
    if (value.size() != 1) return fail("invalid value: map, expected map with a single key");
    const auto only = value.begin();
    CORVI_TRY(blend, variant(only.key()));
    if (!only.value().is_null()) return fail(json_policy::invalid_type(only.value(), "unit variant"));
    return blend;
  }
  return fail(json_policy::invalid_type(value, "string or map"));
}

Result<Root> open_root(const fs::path& path) {
  // The root keeps both forms: the descriptor anchors opening and staging, while the path serves
  // the link checks.
  CORVI_TRY(fd, confined_open::open_folder(path));
  return Root{path, std::move(fd)};
}

Result<fs::path> local_path(const fs::path& root, std::string_view relative) {
  // Must come before the join: appending an absolute path with `/` would discard the root
  // altogether.
  if (!portable(relative)) return fail("Use portable paths relative to the current project's .corvi-files");
  fs::path joined = root / fs::path(relative);
  CORVI_TRY_STATUS(corvi_files::reject_links(joined));
  return joined;
}

Result<std::string> read(const Root& root, std::string_view relative, std::size_t limit) {
  CORVI_TRY_STATUS(corvi_files::reject_links(root.path / fs::path(relative)));
  // Opened relative to the root descriptor with links refused, in addition to the check by path
  // above.
  CORVI_TRY(fd, confined_open::open_beneath(root.fd.get(), fs::path(relative),
                                            {.flags = O_RDONLY, .links = confined_open::Links::Refuse}));
  struct stat info {};
  // Asks about the descriptor already open, so the answers concern the very file that is read
  // below.
  if (::fstat(fd.get(), &info) != 0) return fail(errno_text(errno));
  if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > limit)
    return fail("Input is not a regular file within the byte limit");
  std::string bytes;
  // The one extra byte reveals a file that grew after fstat: reading limit + 1 bytes proves it is
  // too large without reading the rest.
  bytes.resize(limit + 1);
  std::size_t used = 0;
  // A read may return less than asked or be interrupted, so it repeats until end of file or a full
  // buffer.
  while (used < bytes.size()) {
    const ssize_t got = ::read(fd.get(), bytes.data() + used, bytes.size() - used);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(errno_text(errno));
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  if (used > limit) return fail("Input exceeds byte limit");
  bytes.resize(used);
  return bytes;
}

Result<Pixel> color(std::string_view text) {
  constexpr const char* kRefused = "background must be #RRGGBB or #RRGGBBAA";
  if ((text.size() != 7 && text.size() != 9) || text[0] != '#') return fail(kRefused);
  // Alpha starts opaque and is overwritten only by the nine-character form. "#FF8000" gives 255,
  // 128, 0, 255, and "#FF800080" sets alpha to 128.
  std::array<std::uint8_t, 4> channels = {0, 0, 0, 255};
  for (std::size_t i = 1, c = 0; i < text.size(); i += 2, ++c) {
    unsigned value = 0;
    for (const char digit : text.substr(i, 2)) {
      const int nibble = digit >= '0' && digit <= '9'   ? digit - '0'
                         : digit >= 'a' && digit <= 'f' ? digit - 'a' + 10
                         : digit >= 'A' && digit <= 'F' ? digit - 'A' + 10
                                                        : -1;
      if (nibble < 0) return fail(kRefused);
      value = value * 16 + static_cast<unsigned>(nibble);
    }
    channels[c] = static_cast<std::uint8_t>(value);
  }
  return Pixel{channels[0], channels[1], channels[2], channels[3]};
}

Status dimensions(std::uint64_t width, std::uint64_t height) {
  // The side checks come first and short-circuit, so the product is formed only from values up to
  // 16384 and cannot overflow.
  if (width < 1 || width > kMaxSide || height < 1 || height > kMaxSide || width * height > kMaxPixels)
    return fail("Dimensions must be 1–16384 with at most 16777216 pixels");
  return {};
}

Result<Size> scaled(float width, float height, float scale) {
  // Rounding comes before the range check: 1920x1080 at 0.333 becomes 639x360, while 1000x1 at 0.4
  // is refused because its height rounds to 0.
  const float w = std::round(width * scale);
  const float h = std::round(height * scale);
  const auto in_range = [](float v) {
    // Must hold before the casts below, since converting a NaN or an out-of-range float to an
    // integer is undefined.
    return std::isfinite(v) && v >= 1 && v <= static_cast<float>(kMaxSide);
  };
  if (!in_range(w) || !in_range(h)) return fail("Scaled layer dimensions are out of range");
  CORVI_TRY_STATUS(dimensions(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h)));
  return Size{static_cast<int>(w), static_cast<int>(h)};
}

Result<Rgba> raster(const image_layer::Functions& vips, std::string_view bytes, bool svg, float scale) {
  return svg ? raster_svg(bytes, scale) : raster_png(vips, bytes, scale);
}

void composite(Rgba& canvas, const Rgba& layer, std::int32_t x, std::int32_t y, float opacity, Blend blend) {
  // Clips the layer to the canvas, in 64 bits because offset plus size can exceed 32. A layer 50
  // wide at x = -20 covers canvas columns 0 to 29 and is read from its own column 20. A layer
  // wholly outside leaves an empty range, and nothing is drawn.
  const std::int64_t top = std::max<std::int64_t>(y, 0);
  const std::int64_t bottom = std::min<std::int64_t>(canvas.size.height, std::int64_t{y} + layer.size.height);
  const std::int64_t left = std::max<std::int64_t>(x, 0);
  const std::int64_t right = std::min<std::int64_t>(canvas.size.width, std::int64_t{x} + layer.size.width);
  for (std::int64_t row = top; row < bottom; ++row) {
    for (std::int64_t column = left; column < right; ++column) {
      const std::uint8_t* s =
          &layer.pixels[static_cast<std::size_t>(((row - y) * layer.size.width + (column - x)) * 4)];
      std::uint8_t* d = &canvas.pixels[static_cast<std::size_t>((row * canvas.size.width + column) * 4)];
      const float as = (static_cast<float>(s[3]) / 255.0F) * opacity;
      const float ad = static_cast<float>(d[3]) / 255.0F;
      // Combined coverage: the layer, plus whatever part of the canvas shows through it.
      const float ao = as + ad * (1.0F - as);
      // Both are fully transparent here; the division by `ao` below would have a zero divisor.
      if (ao == 0.0F) {
        std::fill_n(d, 4, std::uint8_t{0});
        continue;
      }
      for (int c = 0; c < 3; ++c) {
        const float cs = static_cast<float>(s[c]) / 255.0F;
        const float cd = static_cast<float>(d[c]) / 255.0F;
        // The last case is screen. Multiply can only darken and screen can only lighten the canvas
        // colour.
        const float mixed = blend == Blend::Normal     ? cs
                            : blend == Blend::Multiply ? cs * cd
                                                       : cs + cd - cs * cd;
        // Sums three parts: where both overlap the mixed colour counts, elsewhere each keeps its
        // own. Dividing by `ao` returns to straight alpha. White at opacity 0.5 over opaque black
        // in normal mode gives 255 * 0.5 / 1 = 127.5, stored as 128. Over a transparent canvas the
        // layer's own colour remains, whatever the blend mode.
        d[c] = channel(255.0F * (as * ad * mixed + ad * (1.0F - as) * cd + as * (1.0F - ad) * cs) / ao);
      }
      d[3] = channel(255.0F * ao);
    }
  }
}

Status publish(const Root& root, std::string_view relative, std::string_view png, const CancelToken& cancel) {
  const fs::path output = root.path / fs::path(relative);
  CORVI_TRY_STATUS(corvi_files::reject_links(output.parent_path()));
  // The bytes go to a staged file first, so a failed write or a cancellation returns before the
  // commit that replaces the output.
  CORVI_TRY(staged, confined_open::StagedFile::create(root.fd.get(), fs::path(relative), 0600, 0777));
  CORVI_TRY_STATUS(fd_io::write_all(staged.fd(), png));
  // Repeated just before the commit, this time including the final name and not just its parent.
  CORVI_TRY_STATUS(corvi_files::reject_links(output));
  // The last point at which cancelling has an effect; `verify` after it takes no token.
  if (cancel.is_cancelled()) return fail(kCancelled);
  return staged.commit(confined_open::Existing::Replace);
}

Result<std::string> verify(const image_layer::Functions& vips, const Root& root, std::string_view relative,
                           std::string_view png, Size canvas) {
  CORVI_TRY(bytes, read(root, relative, kPngLimit));
  // Compares the complete contents, so a file altered or replaced since the commit is reported as
  // changed.
  if (bytes != png) return fail(kChanged);
  CORVI_TRY(image, image_layer::open_sequential(vips, bytes, image_layer::Format::Png));
  if (image_layer::size_of(vips, image.get()) != canvas) return fail(kChanged);
  // Returns what was read from disk, so the size and digest in the answer describe the file
  // itself.
  return bytes;
}

Result<Json> render(const fs::path& root_path, const Json& spec, const CancelToken& cancel) {
  CORVI_TRY(frame, read_frame(spec));
  if (!plain_absolute(root_path)) return fail("Use the current project's absolute .corvi-files root");
  CORVI_TRY_STATUS(corvi_files::reject_links(root_path));
  std::error_code error;
  if (!fs::is_directory(root_path, error)) return fail("Project directory does not exist");
  if (!frame.output_path.ends_with(".png")) return fail("outputPath must end in .png");
  if (frame.layers.size() > kMaxLayers) return fail("At most 100 layers are allowed");
  CORVI_TRY(output, local_path(root_path, frame.output_path));
  // Must precede the casts to int and the canvas allocation, which then needs at most 16777216 * 4
  // = 67108864 bytes.
  CORVI_TRY_STATUS(dimensions(frame.width, frame.height));
  CORVI_TRY(background, color(frame.background));
  CORVI_TRY(root, open_root(root_path));
  CORVI_TRY(vips, image_layer::linked());

  const Size canvas_size{static_cast<int>(frame.width), static_cast<int>(frame.height)};
  Rgba canvas{canvas_size, {}};
  canvas.pixels.resize(static_cast<std::size_t>(frame.width) * frame.height * 4);
  // The background's alpha is kept, so a translucent background leaves a translucent image
  // wherever no layer covers it.
  for (std::size_t i = 0; i < canvas.pixels.size(); i += 4) {
    canvas.pixels[i] = background.r;
    canvas.pixels[i + 1] = background.g;
    canvas.pixels[i + 2] = background.b;
    canvas.pixels[i + 3] = background.a;
  }

  std::size_t total = 0;
  // Array order is stacking order: the first layer lies at the bottom, and each later one blends
  // with the result so far.
  for (const Layer& layer : frame.layers) {
    if (cancel.is_cancelled()) return fail(kCancelled);
    // The finiteness tests are needed because every comparison with NaN is false, so the range
    // tests alone would let it through.
    if (!std::isfinite(layer.scale) || layer.scale <= 0 || layer.scale > 16 ||
        !std::isfinite(layer.opacity) || layer.opacity < 0 || layer.opacity > 1)
      return fail("scale must be >0 and <=16; opacity must be 0–1");
    const bool svg = layer.path.ends_with(".svg");
    if (!svg && !layer.path.ends_with(".png")) return fail("Layers must reference SVG or PNG files");
    // Called only for its checks; the read below takes the relative path and the open root.
    CORVI_TRY_STATUS(local_path(root_path, layer.path));
    CORVI_TRY(bytes, read(root, layer.path, svg ? kSvgLimit : kPngLimit));
    // Counts file bytes, not decoded pixels, and a file used by two layers counts twice.
    total += bytes.size();
    if (total > kLayersLimit) return fail("Layer files exceed 64000000 bytes");
    CORVI_TRY(image, raster(*vips, bytes, svg, layer.scale));
    composite(canvas, image, layer.x, layer.y, layer.opacity, layer.blend_mode);
  }

  CORVI_TRY(png, image_layer::encode_rgba_png(*vips, canvas));
  if (png.size() > kOutputLimit)
    return fail("Output PNG exceeds 16000000 bytes; reduce dimensions or detail");
  CORVI_TRY_STATUS(publish(root, frame.output_path, png, cancel));
  // Success is reported only after this passes, which is what "verified" in the answer rests on.
  CORVI_TRY(read_back, verify(*vips, root, frame.output_path, png, canvas_size));
  return Json{
      {"ok", true},
      {"toolName", "compose_image"},
      {"summary", "图片已合成。"},
      {"data",
       {{"path", output.string()},
        {"width", frame.width},
        {"height", frame.height},
        {"bytes", read_back.size()},
        {"sha256", crypto::sha256_hex(read_back)}}},
      {"evidence", {{"verified", true}, {"readback", {{"width", frame.width}, {"height", frame.height}}}}}};
}

tool_result::CoreResult<Json> compose_image(const framework::AppHandle& app, const Json& arguments,
                                            const CancelToken& cancel) {
  // A project root that cannot be found gets its own code, apart from the argument errors below.
  auto root = corvi_files::project_root(app);
  if (!root) {
    return std::unexpected(CoreToolError::make("PROJECT_UNAVAILABLE", "暂时无法读取当前工程。")
                               .with_hint("Read the current project before retrying: " + root.error()));
  }
  auto answer = render(*root, arguments, cancel);
  if (answer) return std::move(*answer);
  CoreToolError error =
      CoreToolError::make("INVALID_ARGUMENT", "图片未能合成。")
          .with_hint(
              "Inspect details.issues and current output before retrying. Use "
              "project-relative SVG/PNG layers, a PNG outputPath and explicit width/height.");
  // The text from `render` goes into "issues", next to the arguments as received. The example
  // shows the smallest accepted shape: background and the other layer fields are left to their
  // defaults.
  error.details = Json{{"received", arguments},
                       {"expected", "Current project files, bounded dimensions and static SVG/PNG layers"},
                       {"candidates", Json::array()},
                       {"issues", Json::array({answer.error()})},
                       {"example",
                        {{"outputPath", "images/composed.png"},
                         {"width", 1920},
                         {"height", 1080},
                         {"layers", Json::array({Json{{"path", "storyboard/shots/shot-1.svg"}}})}}}};
  return std::unexpected(std::move(error));
}

}  // namespace storyboard_frame
