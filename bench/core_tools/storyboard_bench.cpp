// compose_image of a 1920×1080 frame with 10 SVG and 10 PNG layers beside the
// same frame drawn with librsvg and composed with vips_composite; and one
// append to a queue of 10,000 records beside writing the same bytes with the
// atomic private write alone.

#include <benchmark/benchmark.h>
#include <cairo.h>
#include <librsvg/rsvg.h>
#include <vips/vips.h>

#include <filesystem>
#include <fstream>

#include "agent/craft_candidates.h"
#include "core_tools/storyboard_frame.h"
#include "files/private_files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The bench's folders, removed when the run ends.
const fs::path& folder() {
  static const test_support::TempDir dir{"corvi-storyboard-bench"};
  return dir.path();
}

// Builds the layer files on the first call and returns the same path afterwards, so both sides
// compose the same files.
const fs::path& root() {
  static const fs::path path = [] {
    fs::path made = folder() / ".corvi-files";
    fs::create_directories(made / "layers");
    const auto& vips = **image_layer::linked();
    for (int i = 0; i < 10; ++i) {
      // Two hex digits keep each colour at six digits: i = 9 gives 180, written b4, so the
      // rectangle is #b48040. An i above 12 would need a third digit.
      std::ofstream(made / fmt::format("layers/shot-{}.svg", i)) << fmt::format(
          R"(<svg xmlns="http://www.w3.org/2000/svg" width="480" height="270">)"
          R"(<rect x="10" y="10" width="460" height="250" rx="20" fill="#{:02x}8040" opacity="0.8"/>)"
          R"(<circle cx="240" cy="135" r="90" fill="#2040{:02x}"/></svg>)",
          i * 20, i * 20);
      image_layer::Rgba png{{400, 300}, std::vector<std::uint8_t>(400 * 300 * 4)};
      // The multiplier differs by layer, so no two images are alike; layer 0 has 300 % 251 = 49 at
      // byte 100. The pattern runs over the alpha bytes too, so values stay within 0 to 250 and no
      // pixel is fully opaque.
      for (std::size_t p = 0; p < png.pixels.size(); ++p)
        png.pixels[p] = static_cast<std::uint8_t>((p * (i + 3)) % 251);
      // The temporary stream closes at the end of the statement, so the file is complete before
      // anything reads it.
      std::ofstream(made / fmt::format("layers/image-{}.png", i), std::ios::binary)
          << *image_layer::encode_rgba_png(vips, png);
    }
    return made;
  }();
  return path;
}

// compose_peer maps these names to libvips modes and takes any name other than the first two as
// screen, so a new mode needs a branch there as well.
constexpr const char* kModes[] = {"normal", "multiply", "screen"};

// SVG and PNG layers alternate, and list order is stacking order in compose_peer, the first lying
// lowest. The offsets keep each layer inside the frame: the last SVG, 480×270 at (1260, 630), ends
// at (1740, 900), and the last PNG, 400×300 at (1350, 160), ends at (1750, 460).
Json frame_spec() {
  Json layers = Json::array();
  for (int i = 0; i < 10; ++i) {
    layers.push_back({{"path", fmt::format("layers/shot-{}.svg", i)},
                      {"x", i * 140},
                      {"y", i * 70},
                      {"blendMode", kModes[i % 3]}});
    layers.push_back({{"path", fmt::format("layers/image-{}.png", i)},
                      {"x", i * 150},
                      {"y", 700 - i * 60},
                      {"blendMode", kModes[(i + 1) % 3]}});
  }
  return {{"outputPath", "frames/bench.png"}, {"width", 1920}, {"height", 1080}, {"layers", layers}};
}

// The spec and the token are made before the loop, so only the render call is timed.
void compose_ours(benchmark::State& state) {
  const Json spec = frame_spec();
  const CancelToken token;
  for (auto _ : state) {
    auto answer = storyboard_frame::render(root(), spec, token);
    if (!answer) state.SkipWithError(answer.error().c_str());
  }
}

// Raw RGBA pixels come in as "multiband"; composing needs them marked as sRGB.
VipsImage* as_srgb(VipsImage* image) {
  VipsImage* marked = nullptr;
  // vips_copy makes a new image header over the same pixels and holds its own reference to the
  // input. The caller's reference can then be dropped, so as_srgb consumes its argument and the
  // caller owns the result.
  vips_copy(image, &marked, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr);
  g_object_unref(image);
  return marked;
}

// Renders the SVG with librsvg at its own size, turns cairo's pixels into plain RGBA and returns
// an image that the caller must unref.
VipsImage* svg_image(const std::string& text) {
  RsvgHandle* handle =
      rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(text.data()), text.size(), nullptr);
  double width = 0;
  double height = 0;
  // The bench's SVGs state width and height in pixels, so this gives 480 and 270, which size the
  // surface, the viewport and the pixel buffer.
  rsvg_handle_get_intrinsic_size_in_pixels(handle, &width, &height);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(width), int(height));
  cairo_t* cr = cairo_create(surface);
  const RsvgRectangle viewport{0, 0, width, height};
  rsvg_handle_render_document(handle, cr, &viewport, nullptr);
  cairo_destroy(cr);
  // cairo requires a flush before the surface's memory is read directly, as drawing may still be
  // pending.
  cairo_surface_flush(surface);
  // Premultiplied BGRA words to RGBA; vips_composite unpremultiplies itself.
  const int w = int(width);
  const int h = int(height);
  // Widening w first makes the product a size_t rather than an int. g_malloc ends the process when
  // memory runs out, so there is no null to check.
  auto* pixels = static_cast<std::uint8_t*>(g_malloc(std::size_t(w) * h * 4));
  // cairo may pad its rows, so the source is stepped by stride while the output is packed at w * 4
  // bytes a row.
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint32_t word = 0;
      // ARGB32 is defined as a 32-bit word in native byte order, so after the memcpy the shifts
      // find alpha in the top byte whatever the machine's endianness.
      std::memcpy(&word, cairo_image_surface_get_data(surface) + y * stride + x * 4, 4);
      std::uint8_t* p = pixels + (std::size_t(y) * w + x) * 4;
      const std::uint32_t a = word >> 24;
      // Undoes the premultiplication, with a / 2 added to round to nearest. At alpha 204 a green
      // of 128 is stored as 102, and (102 * 255 + 102) / 204 gives 128 again. Zero alpha would
      // divide by zero, so it yields 0, and the cap keeps the result within a byte.
      p[0] = a ? std::uint8_t(std::min<std::uint32_t>(255, (((word >> 16) & 255) * 255 + a / 2) / a)) : 0;
      p[1] = a ? std::uint8_t(std::min<std::uint32_t>(255, (((word >> 8) & 255) * 255 + a / 2) / a)) : 0;
      p[2] = a ? std::uint8_t(std::min<std::uint32_t>(255, ((word & 255) * 255 + a / 2) / a)) : 0;
      p[3] = std::uint8_t(a);
    }
  }
  cairo_surface_destroy(surface);
  g_object_unref(handle);
  // The image takes its own copy of the pixels, which lets the buffer be freed straight after.
  VipsImage* image =
      vips_image_new_from_memory_copy(pixels, std::size_t(w) * h * 4, w, h, 4, VIPS_FORMAT_UCHAR);
  g_free(pixels);
  return as_srgb(image);
}

// A file that cannot be opened gives an empty string, not an error.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Each iteration does the whole job inside the timing: it makes a white canvas, reads and decodes
// the 20 layers, composes them, encodes a PNG and writes it.
void compose_peer(benchmark::State& state) {
  (void)image_layer::linked();
  const Json spec = frame_spec();
  for (auto _ : state) {
    std::vector<VipsImage*> images;
    std::vector<int> xs;
    std::vector<int> ys;
    std::vector<int> modes;
    // Slot 0 is the background. It must exist before vips_black can write the image pointer into
    // it.
    images.push_back(nullptr);
    const double white[] = {255, 255, 255, 255};
    vips_black(&images[0], 1920, 1080, "bands", 4, nullptr);
    VipsImage* background = nullptr;
    // Computes 255 * x + 255 for each band; the input is all zeros, so the canvas becomes opaque
    // white.
    vips_linear(images[0], &background, const_cast<double*>(white), const_cast<double*>(white), 4, nullptr);
    g_object_unref(images[0]);
    images[0] = as_srgb(background);
    // vips_pngload_buffer does not copy its input and reads it lazily, so the file contents must
    // outlive the save below. When the vector grows, its strings are moved and the long ones keep
    // their heap buffers, so the pointers stay valid.
    std::vector<std::string> bytes;
    for (const Json& layer : spec["layers"]) {
      const std::string path = layer["path"];
      bytes.push_back(slurp(root() / path));
      VipsImage* image = nullptr;
      if (path.ends_with(".svg")) {
        image = svg_image(bytes.back());
      } else {
        vips_pngload_buffer(bytes.back().data(), bytes.back().size(), &image, nullptr);
      }
      images.push_back(image);
      // Positions belong to the layers only: 21 images go with 20 entries each in xs, ys and
      // modes. Adding one for the background would shift every layer's place.
      xs.push_back(layer["x"]);
      ys.push_back(layer["y"]);
      const std::string mode = layer["blendMode"];
      modes.push_back(mode == "normal"     ? VIPS_BLEND_MODE_OVER
                      : mode == "multiply" ? VIPS_BLEND_MODE_MULTIPLY
                                           : VIPS_BLEND_MODE_SCREEN);
    }
    VipsArrayInt* x = vips_array_int_new(xs.data(), int(xs.size()));
    VipsArrayInt* y = vips_array_int_new(ys.data(), int(ys.size()));
    VipsImage* out = nullptr;
    // One blend mode per layer above the background.
    if (vips_composite(images.data(), &out, int(images.size()), modes.data(), "x", x, "y", y,
                       "compositing_space", VIPS_INTERPRETATION_sRGB, nullptr) != 0) {
      state.SkipWithError(vips_error_buffer());
      break;
    }
    VipsImage* bytes_out = nullptr;
    // vips_composite produces float pixels; this brings them back to 8 bits a band.
    vips_cast_uchar(out, &bytes_out, nullptr);
    void* png = nullptr;
    std::size_t length = 0;
    // libvips evaluates on demand, so the save pulls the pixels through the composition, and much
    // of the work is done in this call.
    if (vips_pngsave_buffer(bytes_out, &png, &length, nullptr) != 0) state.SkipWithError(vips_error_buffer());
    std::ofstream(root() / "frames/peer.png", std::ios::binary)
        .write(static_cast<const char*>(png), long(length));
    // The PNG buffer comes from GLib's allocator and belongs to the caller, hence g_free.
    g_free(png);
    g_object_unref(bytes_out);
    g_object_unref(out);
    vips_area_unref(VIPS_AREA(x));
    vips_area_unref(VIPS_AREA(y));
    for (VipsImage* image : images)
      g_object_unref(image);
  }
}

// ---- the queue

const fs::path& queue_root() {
  static const fs::path path = folder() / "system";
  return path;
}

// The padded counter gives each record its own id of the same length: record 42 ends in
// 000000000042.
std::vector<Json> queue_records() {
  std::vector<Json> records;
  for (int i = 0; i < 10'000; ++i) {
    records.push_back({{"id", fmt::format("00000000-0000-4000-8000-{:012}", i)},
                       {"userDoing", "keying a shot"},
                       {"corviDid", fmt::format("added matte {}", i)},
                       {"userExpects", "a clean key"},
                       {"sessionId", "s1"},
                       {"turnId", "r1"},
                       {"aeState", {{"layerCount", 3}}},
                       {"consultedRuleIds", Json::array()},
                       {"appVersion", "0.10.0"},
                       {"createdAt", "2026-01-01T00:00:00.000Z"},
                       {"syncedAt", nullptr}});
  }
  return records;
}

// Appends to a queue of 10,000 records, each a new candidate, as the agent
// records lessons one after another; the first also reads the file.
void append_ours(benchmark::State& state) {
  // The folder name here and the "bench" passed to append_candidate have to agree, or the appends
  // would not meet these 10,000 records.
  const fs::path file = queue_root() / "accounts/bench/craft-candidates.jsonl";
  // Runs before the loop, so it is not timed, and puts the queue back to 10,000 records each time
  // the library calls this function.
  if (!craft_tools::write_candidates(file, queue_records())) return state.SkipWithError("setup failed");
  craft_tools::CandidateLocks locks;  // as the agent's state holds them
  int n = 0;
  for (auto _ : state) {
    // The counter makes each candidate differ from the last. "added matte 1" also occurs in a
    // seeded record, but that one expects "a clean key" and this one "clean", so the two still
    // differ.
    const Json candidate = {{"userDoing", "keying a shot"},
                            {"corviDid", fmt::format("added matte {}", ++n)},
                            {"userExpects", "clean"}};
    auto added = craft_tools::append_candidate(locks, queue_root(), "bench", candidate, Json(), "r2", "s2");
    // Both levels are checked: the call must succeed and the value it returns must be true as
    // well.
    if (!added || !*added) state.SkipWithError("append failed");
  }
}

// Renders 10,001 records once, before the loop, so that only the write is timed. The repeated last
// record takes the place of the appended one.
void append_peer(benchmark::State& state) {
  std::vector<Json> records = queue_records();
  records.push_back(records.back());
  const std::string bytes = *craft_tools::render_candidates(records);
  const fs::path file = queue_root() / "accounts/peer/craft-candidates.jsonl";
  fs::create_directories(file.parent_path());
  for (auto _ : state)
    (void)private_files::atomic_write_private_file(file, bytes);
}

BENCHMARK(compose_ours)->Name("compose_image_1920x1080_20_layers/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(compose_peer)->Name("compose_image_1920x1080_20_layers/peer")->Unit(benchmark::kMillisecond);
BENCHMARK(append_ours)->Name("append_candidate_10000/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(append_peer)->Name("append_candidate_10000/peer")->Unit(benchmark::kMillisecond);

}  // namespace
