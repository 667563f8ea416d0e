/*
 * Turns a local reference picture into JSON holding its name, MIME type and every byte. The path
 * is judged first, by spelling, then for links, then by the path policy, and the file is opened
 * only after its type and size pass. The content is checked next: raster pictures are sniffed and
 * fully decoded, SVG is only required to be UTF-8. read_local_image_reference supplies the allowed
 * roots and the image library, and read_image_reference does the rest.
 */
#include "media/image_reference.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "common/text.h"
#include "files/core_tools_policy.h"
#include "files/path_safety.h"
#include "media/local_paths.h"
#include "media/media_tools.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace image_reference {
namespace {

using core_tools_policy::Access;
using core_tools_policy::PathPolicy;

// Both limits are needed. At four bytes a pixel, 8192x8192 passes the edge limit but takes 256
// MiB, twice the limit below; 8192x4096 takes exactly 128 MiB and passes both.
constexpr int kMaxEdge = 8192;
constexpr std::uint64_t kMaxDecodedBytes = 128ULL << 20;

// Formats known only to name them in the refusal.
bool other_image_format(std::string_view bytes) {
  // Signatures with zero bytes carry an explicit length. Built from a plain literal, "\0\0\1\0"
  // would become an empty view, and every input starts with that.
  constexpr std::array<std::string_view, 6> kSignatures = {"BM",
                                                           std::string_view("II*\0", 4),
                                                           std::string_view("MM\0*", 4),
                                                           std::string_view("\0\0\1\0", 4),
                                                           "8BPS",
                                                           "qoif"};
  return std::ranges::any_of(kSignatures,
                             [&](std::string_view signature) { return bytes.starts_with(signature); });
}

std::string_view mime_type(image_layer::Format format) {
  switch (format) {
    case image_layer::Format::Jpeg:
      return "image/jpeg";
    case image_layer::Format::Png:
      return "image/png";
    case image_layer::Format::Gif:
      return "image/gif";
    case image_layer::Format::Webp:
      return "image/webp";
  }
  // Reached only by a value outside the enumerators.
  return "application/octet-stream";
}

// Decodes the whole picture within the limits; the pixels are dropped.
Status check_picture(const image_layer::Functions& vips, std::string_view bytes, image_layer::Format format) {
  const auto invalid = [](std::string_view cause) { return failf("Invalid reference image: {}", cause); };
  auto image = image_layer::open_sequential(vips, bytes, format, {.fail_on_error = true});
  if (!image) return invalid(image.error());
  // Dimensions and decoded size are checked before decode_all, so a small file that unpacks to a
  // huge picture is refused before its pixels are produced.
  const image_layer::Size size = image_layer::size_of(vips, image->get());
  if (size.width > kMaxEdge || size.height > kMaxEdge)
    return invalid(
        fmt::format("{}x{} is larger than {} pixels on a side", size.width, size.height, kMaxEdge));
  if (image_layer::decoded_bytes(vips, image->get()) > kMaxDecodedBytes)
    return invalid("decoding it would take more than 128 MiB");
  // Opening alone does not prove the pixel data is good; a full decode also finds a picture that
  // is damaged further in.
  if (Status decoded = image_layer::decode_all(vips, *image); !decoded) return invalid(decoded.error());
  return {};
}

// Writes each byte as a number from 0 to 255. The cast matters because char may be signed, and
// 0xFF would then come out as -1. Space is reserved up front since there can be millions of
// elements.
Json byte_array(std::string_view bytes) {
  Json array = Json::array();
  auto& elements = array.get_ref<Json::array_t&>();
  elements.reserve(bytes.size());
  for (const char byte : bytes)
    elements.emplace_back(static_cast<std::uint8_t>(byte));
  return array;
}

}  // namespace

Result<Json> read_image_reference(const image_layer::Functions& vips, const std::vector<fs::path>& roots,
                                  const fs::path& path, const Limits& limits) {
  // Has to come before the root test, which compares spelling only: /media/../etc/x does start
  // with /media.
  if (!path.is_absolute() || std::ranges::any_of(path, [](const fs::path& part) { return part == ".."; }))
    return fail("Reference paths must be absolute without traversal.");
  // The first matching root in list order wins, and the link walk below stops at that root.
  const auto root = std::ranges::find_if(
      roots, [&](const fs::path& candidate) { return local_paths::starts_with_components(path, candidate); });
  if (root == roots.end()) return fail("Reference path is outside the allowed Corvi media folders.");
  if (auto walked = local_paths::no_links_up_to(path, *root); !walked)
    return fail(walked.error().linked ? "Refusing a linked reference image path." : walked.error().cause);
  auto policy = PathPolicy::create(roots, {}, *root);
  if (!policy) return fail(policy.error().message);
  if (!text::is_valid_utf8(path.native())) return fail("Invalid reference path");
  auto resolved = policy->resolve(path.native(), std::nullopt, Access::Read);
  if (!resolved) return fail(resolved.error().message);

  const auto too_large = [] { return fail("Reference must be an image file of at most 25 MiB."); };
  struct stat status {};
  if (::stat(resolved->c_str(), &status) != 0) return fail(errno_text());
  // Asked before opening, so a folder or a pipe is turned away here; opening a pipe could block.
  if (!S_ISREG(status.st_mode) || static_cast<std::uint64_t>(status.st_size) > limits.max_file_bytes)
    return too_large();
  CORVI_TRY(file, policy->open(*resolved, Access::Read, {}));
  // Asks for one byte more than allowed. If the file grew after the size check, that extra byte
  // shows it and the next line refuses the file instead of returning a cut-off picture.
  CORVI_TRY(bytes, local_paths::read_up_to(file.get(), limits.max_file_bytes + 1));
  if (bytes.size() > limits.max_file_bytes) return fail("Reference image exceeds 25 MiB.");

  std::string_view mime = "image/svg+xml";
  // SVG is chosen by extension, the other types by content, so a PNG named photo.jpg is reported
  // as image/png. A PNG named x.svg is refused, because its first byte, 0x89, cannot begin UTF-8
  // text.
  if (local_paths::lower_extension(*resolved) == "svg") {
    if (!text::is_valid_utf8(bytes)) return fail("SVG must be UTF-8");
  } else {
    const std::optional<image_layer::Format> format = image_layer::sniff(bytes);
    if (!format) {
      return fail(other_image_format(bytes) ? "Reference must be PNG, JPEG, WebP, GIF or SVG."
                                            : "Reference is not a supported image");
    }
    CORVI_TRY_STATUS(check_picture(vips, bytes, *format));
    mime = mime_type(*format);
  }
  const std::string filename = resolved->filename().native();
  // The name comes from the resolved path, which may differ from the one checked earlier, and it
  // must be UTF-8 to go into JSON.
  if (filename.empty() || !text::is_valid_utf8(filename)) return fail("Invalid image filename");
  Json result = Json::object();
  result["filename"] = filename;
  result["mimeType"] = mime;
  result["bytes"] = byte_array(bytes);
  return result;
}

Result<Json> read_local_image_reference(const framework::AppHandle& app,
                                        const thumbnails::ReadThumbnailRequest& request) {
  const auto home = platform::home_dir();
  if (!home) return fail("unknown path");
  std::vector<fs::path> roots = media_tools::media_read_roots(app, request.ae_project_directory, *home);
  // Added last, so a media root that also contains the path is matched first.
  roots.push_back(*home / ".corvi-files");
  CORVI_TRY(vips, image_layer::linked());
  return read_image_reference(*vips, roots, fs::path(request.path));
}

}  // namespace image_reference
