/*
 * Turns requested picture paths into data URLs of bounded size. Each path in turn is resolved by
 * the policy, checked with stat, read under a byte cap and passed to encode, which scales and
 * recompresses it through libvips; a path that stat cannot find goes through missing_file first.
 * The first failure ends the call, so there are no partial results. One picture is answered as a
 * flat object and several as a list, and callers have to handle both shapes.
 */
#include "core_tools/view_image.h"

#include <sys/stat.h>

#include <fcntl.h>
#include <algorithm>
#include <cmath>
#include <system_error>
#include <vector>

#include "common/fd_io.h"
#include "common/image_layer.h"
#include "common/text.h"
#include "core_tools/core_tools_request.h"

namespace view_image {
namespace {

namespace fs = std::filesystem;
using core_tools_policy::display_path;
using image_layer::Image;
using tool_result::CoreResult;
using tool_result::CoreToolError;

constexpr std::size_t kMaxImages = 4;
// 20 MiB, that is 20 * 1024 * 1024 bytes; a file of exactly this size still passes.
constexpr std::uintmax_t kMaxFileBytes = 20971520;
constexpr int kLowEdge = 768;
constexpr int kHighEdge = 2048;
constexpr int kJpegQuality = 82;
constexpr double kGrey = 32;
constexpr std::size_t kMaxSuggestions = 3;

std::unexpected<CoreToolError> failure(std::string_view code, std::string message) {
  return std::unexpected(CoreToolError::make(code, std::move(message)));
}

std::unexpected<CoreToolError> read_failure(const fs::path& path, std::string_view cause) {
  return failure("TOOL_FAILED", fmt::format("failed to read image {}: {}", display_path(path), cause));
}

// The code points of UTF-8 text; a byte that starts no character stands alone.
std::u32string code_points(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // The mask strips the length bits from the lead byte. For C3 A9 the length is 2, the mask
    // 0x1F, and (3 << 6) | 0x29 gives U+00E9.
    char32_t point = length == 1 ? lead : lead & (0x3F >> (length - 1));
    std::size_t used = 1;
    // A sequence cut short by the end of the text yields a point from the bytes that are there,
    // and the index advances by the bytes used, so nothing past the end is read.
    for (; used < length && i + used < text.size(); ++used)
      point = (point << 6) | (text[i + used] & 0x3F);
    out.push_back(point);
    i += used;
  }
  return out;
}

// Levenshtein distance over code points.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  const std::u32string x = code_points(a);
  const std::u32string y = code_points(b);
  // One row stands in for the whole table: after round i, row[j] is the distance from the first i
  // points of a to the first j points of b.
  std::vector<std::size_t> row(y.size() + 1);
  for (std::size_t j = 0; j <= y.size(); ++j)
    row[j] = j;
  for (std::size_t i = 1; i <= x.size(); ++i) {
    // Holds the previous round's row[j - 1], which the inner loop has already overwritten. For
    // "f1" and "f2" the row goes 0 1 2, then 1 0 1, then 2 1 1, so the distance is 1.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= y.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[y.size()];
}

// The name up to the "_" closing its last "_f<digits>_", if any.
std::optional<std::string_view> frame_prefix(std::string_view name) {
  std::optional<std::string_view> prefix;
  // Resuming one character later lets the "_" that closes one match open the next, and a later
  // match replaces an earlier one: "shot_f2_f0012_ab.png" gives "shot_f2_f0012_". Without digits,
  // as in "_final_", there is no match.
  for (std::size_t at = name.find("_f"); at != std::string_view::npos; at = name.find("_f", at + 1)) {
    std::size_t end = at + 2;
    while (end < name.size() && name[end] >= '0' && name[end] <= '9')
      ++end;
    if (end > at + 2 && end < name.size() && name[end] == '_') prefix = name.substr(0, end + 1);
  }
  return prefix;
}

// Limits the search for substitutes to folders called "corvi-snapshots" anywhere, or "snapshots"
// directly inside "corvi-files". A miss in another folder is reported without listing it.
bool is_snapshot_folder(const fs::path& folder) {
  const std::string name = folder.filename().string();
  return name == "corvi-snapshots" ||
         (name == "snapshots" && folder.parent_path().filename() == "corvi-files");
}

// The file that will be read, with its stat result. resolved_from is set only when a substitute
// was taken, and holds the path that was asked for.
struct Found {
  fs::path path;
  struct stat info {};
  std::optional<fs::path> resolved_from;
};

// A missing file asked for in a snapshot folder: the one PNG with its frame
// prefix, else the closest names as a suggestion.
CoreResult<Found> missing_file(const fs::path& path, std::string_view cause) {
  const fs::path folder = path.parent_path();
  if (!is_snapshot_folder(folder)) return read_failure(path, cause);
  std::error_code error;
  std::vector<std::string> names;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::string name = it->path().filename().string();
    // Names that are not valid UTF-8 are left out, because the names are compared as code points
    // and may be quoted in the error message.
    if (text::is_valid_utf8(name) && text::ascii_lower(name).ends_with(".png"))
      names.push_back(std::move(name));
  }
  // A listing that broke off is refused, since "exactly one match" means something only when the
  // whole folder was seen.
  if (error) return read_failure(path, error.message());
  const std::string requested = path.filename().string();
  if (const auto prefix = frame_prefix(requested)) {
    const auto matches =
        std::ranges::count_if(names, [&](const std::string& name) { return name.starts_with(*prefix); });
    // Only an unambiguous match is substituted: a request for "shot_f0012_ab.png" gets
    // "shot_f0012_cd.png" if that is the one PNG starting with "shot_f0012_". With two or more,
    // the caller gets suggestions instead.
    if (matches == 1) {
      Found found{folder / *std::ranges::find_if(
                               names, [&](const std::string& name) { return name.starts_with(*prefix); }),
                  {},
                  path};
      // The caller checks the size from this record, so it must describe the substitute; the file
      // may also have vanished since the listing.
      if (::stat(found.path.c_str(), &found.info) != 0) return read_failure(found.path, errno_text());
      return found;
    }
  }
  if (names.empty()) return read_failure(path, cause);
  std::vector<std::pair<std::size_t, std::string>> ranked;
  // std::move is only a cast here, so the name is still intact while edit_distance reads it,
  // whichever argument is evaluated first.
  for (std::string& name : names)
    ranked.emplace_back(edit_distance(name, requested), std::move(name));
  // Pairs sort by distance and then by name, which keeps the order of equally close names stable
  // between calls.
  std::ranges::sort(ranked);
  std::vector<std::string> closest;
  for (std::size_t i = 0; i < std::min(kMaxSuggestions, ranked.size()); ++i)
    closest.push_back(ranked[i].second);
  return failure("FILE_NOT_FOUND",
                 fmt::format("failed to read image {}: {}. Closest snapshots in that folder: {}.",
                             display_path(path), cause, fmt::join(closest, ", ")));
}

// Goes by the extension alone, with PNG for unknown ones. It serves only the fallback in encode
// that sends the file unchanged.
std::string mime_of(const fs::path& path) {
  std::string extension = text::ascii_lower(path.extension().string());
  if (extension == ".jpg" || extension == ".jpeg") return "image/jpeg";
  if (extension == ".webp") return "image/webp";
  if (extension == ".gif") return "image/gif";
  if (extension == ".svg") return "image/svg+xml";
  return "image/png";
}

// width and height are those of the source picture; the sent_ fields describe what the URL
// carries.
struct Encoded {
  std::string url;
  int width = 0;
  int height = 0;
  int sent_width = 0;
  int sent_height = 0;
  std::size_t sent_bytes = 0;
};

// libvips hands over a GLib allocation, so the bytes are copied and the buffer is released with
// g_free. The buffer must not be used after this call.
std::string take_buffer(const image_layer::Functions& vips, void* buffer, std::size_t length) {
  std::string bytes(static_cast<const char*>(buffer), length);
  vips.g_free(buffer);
  return bytes;
}

// Decodes by content, scales with a triangle filter to fit `edge`, and
// encodes: PNG with alpha for high detail, else JPEG over grey 32.
CoreResult<Encoded> encode(const image_layer::Functions& vips, const fs::path& path, const std::string& bytes,
                           int edge, bool high) {
  const auto undecodable = [&](std::string cause) {
    return failure("INVALID_ARGUMENT", fmt::format("Cannot decode image: {}", cause));
  };
  const auto kind = image_layer::sniff(bytes);
  if (!kind) return undecodable("the file is not a PNG, JPEG, WebP or GIF picture");
  // Read sequentially, the pixels are decoded as the encoder pulls them, on
  // libvips' workers beside the encoder, instead of all before it starts; a
  // JPEG far larger than the edge is decoded at a fraction of its size.
  auto opened = image_layer::open_sequential(vips, bytes, *kind, {.fail_on_error = true});
  if (!opened) return undecodable(opened.error());
  Image image = std::move(*opened);
  Encoded out;
  out.width = vips.vips_image_get_width(image.get());
  out.height = vips.vips_image_get_height(image.get());
  const int longest = std::max(out.width, out.height);
  // At least 1, so a very thin picture keeps a side: 5000x1 at edge 768 rounds to 0 and becomes 1.
  const auto side = [&](int value) {
    return std::max(1, static_cast<int>(std::lround(value * static_cast<double>(edge) / longest)));
  };
  // The longer side gets the edge exactly and the other is rounded: 4000x3000 at edge 768 becomes
  // 768x576. The result is used only when the picture exceeds the edge.
  const image_layer::Size fitted{out.width >= out.height ? edge : side(out.width),
                                 out.height > out.width ? edge : side(out.height)};
  if (const int shrink = image_layer::jpeg_shrink_for({out.width, out.height}, fitted);
      longest > edge && *kind == image_layer::Format::Jpeg && shrink > 1) {
    // The shrink factor is chosen at load time, so the picture has to be opened again. The source
    // size was recorded before this and stays that of the full picture.
    auto shrunk =
        image_layer::open_sequential(vips, bytes, *kind, {.jpeg_shrink = shrink, .fail_on_error = true});
    if (!shrunk) return undecodable(shrunk.error());
    image = std::move(*shrunk);
  }
  // Runs one libvips operation and replaces the image only on success. The trailing nullptr ends
  // the variadic option list, which libvips requires.
  const auto apply = [&](auto operation, auto... arguments) {
    Image next(vips);
    if (operation(image.get(), next.out(), arguments..., nullptr) != 0) return false;
    image = std::move(next);
    return true;
  };
  const auto vips_failed = [&] {
    return undecodable(image_layer::take_error(vips, "the picture could not be decoded"));
  };
  // A picture already within the edge is never enlarged. The factors come from the loaded size
  // because a shrunk JPEG has done part of the work: 4000x3000 opened at shrink 4 is 1000 wide and
  // needs only 1000 / 768, about 1.3.
  if (longest > edge) {
    const image_layer::Size loaded = image_layer::size_of(vips, image.get());
    if (!apply(vips.vips_reduce, static_cast<double>(loaded.width) / fitted.width,
               static_cast<double>(loaded.height) / fitted.height, "kernel", VIPS_KERNEL_LINEAR))
      return vips_failed();
  }
  // A grey picture stays grey: the same pixels in a third of the bands to
  // encode and send.
  const VipsInterpretation interpretation = vips.vips_image_get_interpretation(image.get());
  const VipsInterpretation sent =
      interpretation == VIPS_INTERPRETATION_B_W || interpretation == VIPS_INTERPRETATION_GREY16
          ? VIPS_INTERPRETATION_B_W
          : VIPS_INTERPRETATION_sRGB;
  if (interpretation != sent && !apply(vips.vips_colourspace, sent)) return vips_failed();
  // Bands that are still not 8-bit after the colour step are cast before encoding.
  if (vips.vips_image_get_format(image.get()) != VIPS_FORMAT_UCHAR && !apply(vips.vips_cast_uchar))
    return vips_failed();
  out.sent_width = vips.vips_image_get_width(image.get());
  out.sent_height = vips.vips_image_get_height(image.get());
  void* buffer = nullptr;
  std::size_t length = 0;
  // A failed PNG save is not reported; control falls through to the JPEG path below.
  if (high && vips.vips_pngsave_buffer(image.get(), &buffer, &length, "strip", TRUE, nullptr) == 0) {
    std::string png = take_buffer(vips, buffer, length);
    out.sent_bytes = png.size();
    out.url = image_layer::data_url("image/png", png);
    return out;
  }
  // Drops the text a failed PNG save left in the libvips error buffer, so a later failure does not
  // report it as its own cause.
  vips.vips_error_clear();
  // JPEG has no alpha channel, so transparency is blended into the background first.
  if (vips.vips_image_hasalpha(image.get())) {
    VipsArrayDouble* grey = vips.vips_array_double_newv(3, kGrey, kGrey, kGrey);
    // The outcome is kept so that the array is released before either return.
    const bool flattened = apply(vips.vips_flatten, "background", grey);
    vips.vips_area_unref(reinterpret_cast<VipsArea*>(grey));
    if (!flattened) return vips_failed();
  }
  if (vips.vips_jpegsave_buffer(image.get(), &buffer, &length, "Q", kJpegQuality, "strip", TRUE, nullptr) !=
      0) {
    // The file's own bytes, when no JPEG could be made of it.
    vips.vips_error_clear();
    // The unscaled file goes out, so the sent size goes back to the source's and may exceed the
    // edge.
    out.sent_width = out.width;
    out.sent_height = out.height;
    out.sent_bytes = bytes.size();
    out.url = image_layer::data_url(mime_of(path), bytes);
    return out;
  }
  std::string jpeg = take_buffer(vips, buffer, length);
  out.sent_bytes = jpeg.size();
  out.url = image_layer::data_url("image/jpeg", jpeg);
  return out;
}

// Elements that are not strings are skipped silently, so a list without a single string counts as
// no list at all.
std::vector<std::string> requested_paths(const Json& args) {
  std::vector<std::string> paths;
  if (const Json& list = json_policy::member_or_null(args, "paths"); list.is_array()) {
    for (const Json& element : list) {
      if (element.is_string()) paths.push_back(element.get<std::string>());
    }
  }
  return paths;
}

}  // namespace

CoreResult<Json> view_image(const core_tools_policy::PathPolicy& policy, const Json& args) {
  const Json& workdir_value = json_policy::member_or_null(args, "workdir");
  const std::optional<std::string> workdir =
      workdir_value.is_string() ? std::optional(workdir_value.get<std::string>()) : std::nullopt;
  const Json& detail_value = json_policy::member_or_null(args, "detail");
  const std::string detail = detail_value.is_string() ? detail_value.get<std::string>() : "low";
  std::vector<std::string> paths = requested_paths(args);
  // "path" is consulted, and required, only when "paths" yielded nothing; otherwise it is ignored.
  if (paths.empty()) {
    auto path = core_tools_request::required_string_arg(args, "path");
    if (!path) return std::unexpected(CoreToolError::from_text(path.error()));
    paths.push_back(std::move(*path));
  }
  if (paths.size() > kMaxImages) {
    return failure(
        "TOO_MANY_IMAGES",
        fmt::format("view_frames accepts at most {} local images without AE. For a larger sheet connect AE "
                    "and use frames with reference (the reference counts as one tile, maximum 12).",
                    kMaxImages));
  }
  const bool verbose = json_policy::member_or_null(args, "verbose") == Json(true);
  const bool high = detail == "high";
  const int edge = high ? kHighEdge : kLowEdge;

  Json images = Json::array();
  for (const std::string& requested : paths) {
    auto resolved = policy.resolve(requested, workdir, core_tools_policy::Access::Read);
    if (!resolved) return std::unexpected(CoreToolError::from_policy(std::move(resolved.error())));
    Found found{*resolved, {}, std::nullopt};
    // Any stat failure leads here, not just a missing file; the errno text is taken before
    // missing_file makes further system calls.
    if (::stat(found.path.c_str(), &found.info) != 0) {
      CORVI_TRY(substitute, missing_file(found.path, errno_text()));
      // The substitute lies in the same admitted folder; it is opened beneath its root all the same.
      found = std::move(substitute);
    }
    // Refuses an oversized file before it is opened; the check after the read repeats this for a
    // file that grew in between.
    if (static_cast<std::uintmax_t>(found.info.st_size) > kMaxFileBytes)
      return failure("FILE_TOO_LARGE", fmt::format("{} is too large to view.", display_path(found.path)));
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO.
    auto fd = policy.open(found.path, core_tools_policy::Access::Read, {.flags = O_RDONLY | O_NONBLOCK});
    if (!fd) return read_failure(found.path, fd.error());
    // Asking for one byte over the limit tells a file of exactly the limit from a longer one.
    auto bytes = fd_io::read_all(fd->get(), kMaxFileBytes + 1);
    if (!bytes) return read_failure(found.path, bytes.error());
    if (bytes->size() > kMaxFileBytes)
      return failure("FILE_TOO_LARGE", fmt::format("{} is too large to view.", display_path(found.path)));
    auto vips = image_layer::linked();
    if (!vips) return failure("INVALID_ARGUMENT", fmt::format("Cannot decode image: {}", vips.error()));
    CORVI_TRY(encoded, encode(**vips, found.path, *bytes, edge, high));
    Json image{{"path", display_path(found.path)},
               {"image_url", std::move(encoded.url)},
               {"detail", detail},
               {"width", encoded.width},
               {"height", encoded.height}};
    if (verbose) {
      image["sentWidth"] = encoded.sent_width;
      image["sentHeight"] = encoded.sent_height;
      image["sentBytes"] = encoded.sent_bytes;
      image["originalBytes"] = bytes->size();
    }
    if (found.resolved_from) image["resolvedFrom"] = display_path(*found.resolved_from);
    images.push_back(std::move(image));
  }
  if (images.size() == 1) {
    Json single = std::move(images.front());
    single["ok"] = true;
    return single;
  }
  // Taken before the move below empties the array.
  const std::size_t count = images.size();
  return Json{{"ok", true}, {"count", count}, {"detail", detail}, {"images", std::move(images)}};
}

}  // namespace view_image
