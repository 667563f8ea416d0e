/*
 * Turns an image path from a request into a small PNG data URL, once one of two admission rules
 * has accepted the path. The path is tried first against the canonical read roots, then against
 * the session images listed in the request, and the path that comes out goes on to the builder.
 * The builder checks the file size, then the decoded size, before any scaling, and encodes last.
 * No state is kept between calls, and failures travel back as a Result with their message.
 */
#include "media/thumbnails.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "common/text.h"
#include "files/confined_open.h"
#include "files/path_safety.h"
#include "media/local_paths.h"
#include "media/media_tools.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace thumbnails {
namespace {

// Bounds the encoded file, first by its stat size and again as the limit of the read itself.
constexpr std::uint64_t kMaxFileBytes = 64ULL << 20;
// What decoding the whole source may take: the bound of the compositor and the
// core-tools program. A small PNG may declare any size in its header.
constexpr std::uint64_t kMaxDecodedBytes = 512ULL << 20;
constexpr std::string_view kNotSessionImage =
    "Image is not a recorded session image in a Corvi project folder.";

// The root rule: the canonical path when it lies strictly inside a root.
std::optional<fs::path> inside_a_root(std::string_view trimmed, const std::vector<fs::path>& roots) {
  if (trimmed.empty()) return std::nullopt;
  std::error_code error;
  // Canonicalising follows links and removes dot components, so "/root/../other/a.png" is judged
  // as "/other/a.png". It needs an existing file; a missing one ends here and falls to the session
  // rule.
  const fs::path canonical = fs::canonical(fs::path(trimmed), error);
  if (error) return std::nullopt;
  for (const fs::path& root : roots) {
    // The roots are made canonical too, or a root reached through a link would not match its own
    // files. A root that cannot be resolved is skipped and the others still count.
    const fs::path canonical_root = fs::canonical(root, error);
    if (error) continue;
    // The root itself is refused, since only something below it can be an image file.
    if (canonical != canonical_root && path_safety::path_starts_with(canonical, canonical_root))
      return canonical;
  }
  return std::nullopt;
}

bool in_corvi_files_folder(const fs::path& path) {
  // Only the folders count: a file that is itself named "corvi-files" does not qualify. Whole
  // components are compared, so "my-corvi-files" does not match either.
  const fs::path folders = path.parent_path();
  return std::ranges::any_of(
      folders, [](const fs::path& part) { return part == ".corvi-files" || part == "corvi-files"; });
}

bool image_extension(const fs::path& path) {
  constexpr std::array<std::string_view, 5> kExtensions = {"png", "jpg", "jpeg", "webp", "gif"};
  return std::ranges::find(kExtensions, local_paths::lower_extension(path)) != kExtensions.end();
}

bool listed(const fs::path& path, const std::vector<std::string>& session_image_paths) {
  return std::ranges::any_of(session_image_paths, [&](const std::string& entry) {
    return local_paths::same_components(fs::path(entry), path);
  });
}

// The session rule: a listed image in a Corvi files folder, with no link from
// the file up to the file-system root.
Result<fs::path> recorded_session_image(const fs::path& path,
                                        const std::vector<std::string>& session_image_paths) {
  // These checks look at the path and the list alone, so a path that was not listed is turned away
  // before the disk is touched. Dot components are refused because the path is never made
  // canonical under this rule.
  if (!path.is_absolute() || local_paths::has_dot_component(path) || !listed(path, session_image_paths) ||
      !in_corvi_files_folder(path) || !image_extension(path)) {
    return fail(std::string(kNotSessionImage));
  }
  // The link walk comes before stat, which would follow a link and report on its target.
  if (auto walked = local_paths::no_links_up_to(path); !walked)
    return fail(walked.error().linked ? "Refusing a linked session image path." : walked.error().cause);
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return fail(errno_text());
  if (!S_ISREG(status.st_mode)) return fail(std::string(kNotSessionImage));
  return path;
}

}  // namespace

Result<ReadThumbnailRequest> read_request(const Json& value) {
  CORVI_TRY(record, json_policy::Record::open(value, "struct ReadThumbnailRequest"));
  ReadThumbnailRequest request;
  CORVI_TRY(path, record.required<std::string>("path"));
  request.path = std::move(path);
  CORVI_TRY(max_size, record.optional<std::uint32_t>("maxSize"));
  request.max_size = max_size;
  CORVI_TRY(project, record.optional<std::string>("aeProjectDirectory"));
  request.ae_project_directory = std::move(project);
  // An absent key leaves the list empty, and then the session rule admits nothing.
  if (const Json* listed = record.find("sessionImagePaths")) {
    CORVI_TRY(paths, json_policy::read<std::vector<std::string>>(*listed));
    request.session_image_paths = std::move(paths);
  }
  return request;
}

std::uint32_t box_edge(std::optional<std::uint32_t> max_size) {
  // A request for 0 gives 16 and one for 4000 gives 1024.
  return max_size ? std::clamp<std::uint32_t>(*max_size, 16, 1024) : 256;
}

image_layer::Size fitted_size(image_layer::Size source, std::uint32_t edge) {
  // The smaller ratio wins so that both sides fit. For 4000 × 3000 and an edge of 256 the ratios
  // are 0.064 and 0.085, which gives 256 × 192. A 2000 × 2 strip would round to a height of 0,
  // hence the minimum of 1.
  const double ratio =
      std::min(static_cast<double>(edge) / source.width, static_cast<double>(edge) / source.height);
  const auto side = [&](int length) { return std::max(1, static_cast<int>(std::round(length * ratio))); };
  return {side(source.width), side(source.height)};
}

Result<fs::path> resolve_thumbnail_path(std::string_view trimmed, const std::vector<fs::path>& roots,
                                        const std::vector<std::string>& session_image_paths) {
  // Failing the root rule is not an error yet; the message the caller sees comes from the session
  // rule. An empty path fails both, the second because it is not absolute.
  if (auto admitted = inside_a_root(trimmed, roots)) return std::move(*admitted);
  return recorded_session_image(fs::path(trimmed), session_image_paths);
}

// Expects a path that resolve_thumbnail_path has admitted, as nothing here checks roots or the
// session list again.
Result<Json> build_thumbnail(const image_layer::Functions& vips, const fs::path& path, std::uint32_t edge) {
  const std::string shown = path_safety::display_path(path);
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return failf("failed to read image {}: {}", shown, errno_text());
  if (static_cast<std::uint64_t>(status.st_size) > kMaxFileBytes)
    return failf("{} is too large to thumbnail.", shown);
  // Both rules admit only paths without links (the root rule's are canonical):
  // a link swapped in since fails the open.
  auto file = confined_open::open_inside("/", path);
  if (!file) return failf("failed to open image {}: {}", shown, file.error());
  // The limit is given again because the file may have grown since the stat above.
  auto bytes = local_paths::read_up_to(file->get(), kMaxFileBytes);
  if (!bytes) return failf("failed to read image format {}: {}", shown, bytes.error());

  const auto decode_failure = [&](std::string_view cause) {
    return failf("failed to decode image {}: {}", shown, cause);
  };
  // The format is told from the bytes, so a JPEG named ".png" is opened as a JPEG.
  const std::optional<image_layer::Format> format = image_layer::sniff(*bytes);
  if (!format) return decode_failure("the format is not PNG, JPEG, WebP or GIF");
  // Damaged data fails the decode, as the reference reader has it.
  image_layer::OpenOptions options{.fail_on_error = true};
  auto image = image_layer::open_sequential(vips, *bytes, *format, options);
  if (!image) return decode_failure(image.error());
  // Checked while the image is only opened: the rows are not pulled until the encoder runs, so an
  // oversized image is refused before that work starts.
  if (image_layer::decoded_bytes(vips, image->get()) > kMaxDecodedBytes)
    return decode_failure("the image is too large to decode");
  // Taken before any reopening with a shrink, so the reported source size and the target both come
  // from the full image.
  const image_layer::Size source = image_layer::size_of(vips, image->get());
  const image_layer::Size target = fitted_size(source, edge);
  // A JPEG can be decoded at a reduced scale, which saves work when the target is much smaller.
  // The image is then opened again from the bytes already in memory, with fail_on_error still set.
  if (const int shrink = image_layer::jpeg_shrink_for(source, target);
      *format == image_layer::Format::Jpeg && shrink > 1) {
    options.jpeg_shrink = shrink;
    image = image_layer::open_sequential(vips, *bytes, *format, options);
    if (!image) return decode_failure(image.error());
  }
  // Decoding, scaling and encoding run here, as the encoder pulls the rows: a
  // failure there is the decoder's when libvips names a loader as its source.
  const auto encode_failure = [&](std::string_view cause) {
    // Compared as prefixes of the error text, so a cause that names its loader further on counts
    // as an encoding failure.
    constexpr std::array<std::string_view, 7> kLoaders = {"vipspng", "pngload",  "VipsJpeg",       "jpegload",
                                                          "gifload", "webpload", "VipsForeignLoad"};
    if (std::ranges::any_of(kLoaders, [&](std::string_view loader) { return cause.starts_with(loader); }))
      return decode_failure(cause);
    return failf("failed to encode thumbnail for {}: {}", shown, cause);
  };
  // Scaling to the exact target absorbs whatever size the shrunk JPEG has, so the width and height
  // reported below hold.
  auto scaled = image_layer::resize_exact(vips, std::move(*image), target);
  if (!scaled) return encode_failure(scaled.error());
  auto png = image_layer::encode_png(vips, *scaled);
  if (!png) return encode_failure(png.error());
  Json result = Json::object();
  result["ok"] = true;
  result["dataUrl"] = image_layer::data_url("image/png", *png);
  result["width"] = target.width;
  result["height"] = target.height;
  result["sourceWidth"] = source.width;
  result["sourceHeight"] = source.height;
  return result;
}

Result<Json> read_local_image_thumbnail(const framework::AppHandle& app,
                                        const ReadThumbnailRequest& request) {
  const std::string_view trimmed = text::trim(request.path);
  const std::uint32_t edge = box_edge(request.max_size);
  // An unknown home folder is not fatal; the roots are then worked out without it.
  const auto home = platform::home_dir();
  const std::vector<fs::path> roots = media_tools::media_read_roots(
      app, request.ae_project_directory, home ? std::optional<fs::path>(*home) : std::nullopt);
  // The path is settled before the image library is asked for, so a refused path gets its own
  // error even where the library is unavailable.
  CORVI_TRY(path, resolve_thumbnail_path(trimmed, roots, request.session_image_paths));
  CORVI_TRY(vips, image_layer::linked());
  return build_thumbnail(*vips, path, edge);
}

}  // namespace thumbnails
