/*
 * Checks names and paths that come from outside before other code acts on them. Names are handled
 * in two ways: validated_path_segment refuses whatever falls outside a small ASCII set, while
 * sanitize_file_name repairs its input and gives an empty string when nothing usable is left.
 * Paths are resolved on disk by canonical_descendant and compared component by component;
 * open_descendant starts from that result and opens it beneath the root. No state is kept between
 * calls, so a resolved path describes the disk only at the moment of the call.
 */
#include "files/path_safety.h"

#include <algorithm>
#include <array>
#include <climits>
#include <utility>

#include "common/text.h"

namespace fs = std::filesystem;

namespace path_safety {
namespace {

// The longest name one folder entry may have on the file systems we write to.
constexpr std::size_t kMaxSegmentBytes = NAME_MAX;

// The length of the invisible format character at `at` (U+200B..U+200F
// zero-width and direction marks, U+202A..U+202E embeddings and overrides,
// U+2060..U+2064 and U+2066..U+2069 joiners and isolates, U+FEFF), or 0. They
// make a name read differently from what it is.
std::size_t invisible_format_at(std::string_view text, std::size_t at) {
  // Each character looked for takes three bytes in UTF-8, so a shorter rest cannot hold one; this
  // also keeps the two reads ahead in bounds.
  if (at + 3 > text.size()) return 0;
  const auto b0 = static_cast<unsigned char>(text[at]);
  const auto b1 = static_cast<unsigned char>(text[at + 1]);
  const auto b2 = static_cast<unsigned char>(text[at + 2]);
  if (b0 == 0xEF) return b1 == 0xBB && b2 == 0xBF ? 3 : 0;
  if (b0 != 0xE2) return 0;
  // E2 80 covers U+2000..U+203F, so a third byte of 0x8B is U+200B and 0xAE is U+202E.
  if (b1 == 0x80) return (b2 >= 0x8B && b2 <= 0x8F) || (b2 >= 0xAA && b2 <= 0xAE) ? 3 : 0;
  // E2 81 starts at U+2040, so 0xA0 is U+2060; 0xA5 (U+2065) is left out.
  if (b1 == 0x81) return (b2 >= 0xA0 && b2 <= 0xA4) || (b2 >= 0xA6 && b2 <= 0xA9) ? 3 : 0;
  return 0;
}

// The result is a view into `text`, which must outlive it. Dots alone, such as "..", give an empty
// view.
std::string_view trim_dots(std::string_view text) {
  const std::size_t first = text.find_first_not_of('.');
  if (first == std::string_view::npos) return {};
  // A character other than a dot exists here, so the search from the end succeeds: ".a.b." has
  // first 1 and last 3, which gives "a.b".
  return text.substr(first, text.find_last_not_of('.') - first + 1);
}

// Explicit ranges keep the answer independent of the locale, and no byte of a multi-byte UTF-8
// character passes.
bool is_segment_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

}  // namespace

Status reject_nul(const fs::path& path) {
  if (path.native().find('\0') != std::string::npos) return fail("the path holds a NUL byte");
  return {};
}

Result<std::string> validated_path_segment(std::string_view value, std::string_view label) {
  const std::string_view trimmed = text::trim(value);
  // "." and ".." consist of allowed bytes, so they need tests of their own.
  const bool safe = !trimmed.empty() && trimmed.size() <= kMaxSegmentBytes && trimmed != "." &&
                    trimmed != ".." &&
                    std::ranges::all_of(trimmed, [](char c) { return is_segment_byte(c); });
  if (!safe) return failf("{} contains an unsafe path segment.", label);
  return std::string(trimmed);
}

std::string sanitize_file_name(std::string_view name) {
  const std::string valid = text::decode_lossy(name);
  std::string replaced;
  replaced.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    // The loop goes byte by byte, yet a match can only start at a character's first byte: UTF-8
    // continuation bytes are 0x80..0xBF and equal none of the values tested.
    const auto c = static_cast<unsigned char>(valid[i]);
    // U+0080..U+009F are the C1 controls, encoded as C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) <= 0x9F) {
      replaced += '_';
      ++i;
    } else if (const std::size_t invisible = invisible_format_at(valid, i); invisible != 0) {
      replaced += '_';
      // The whole character becomes a single "_": this skips two of its three bytes and the loop's
      // own step skips the third.
      i += invisible - 1;
    } else if (c < 0x20 || c == 0x7F || c == '/' || c == ':' || c == '\\') {
      replaced += '_';
    } else {
      replaced += static_cast<char>(c);
    }
  }
  // The order shows in the result: " .env. " becomes "env", but ". a" keeps the blank that the
  // removed dot uncovers and becomes " a".
  std::string_view result = trim_dots(text::trim(replaced));
  constexpr std::size_t kMaxBytes = 160;
  // A cut may leave a dot at the end again, which some systems drop silently.
  if (result.size() > kMaxBytes)
    result = trim_dots(result.substr(0, text::floor_char_boundary(result, kMaxBytes)));
  // A name of blanks alone names nothing the user could tell apart.
  if (text::trim(result).empty()) return {};
  return std::string(result);
}

Result<fs::path> canonical_descendant(const fs::path& root, const fs::path& path, std::string_view label) {
  CORVI_TRY_STATUS(with_context(reject_nul(root), fmt::format("failed to resolve {} root", label)));
  CORVI_TRY_STATUS(with_context(reject_nul(path), fmt::format("failed to resolve {} path", label)));
  std::error_code error;
  const fs::path canonical_root = fs::canonical(root, error);
  if (error) return failf("failed to resolve {} root {}: {}", label, display_path(root), error.message());
  fs::path canonical_path = fs::canonical(path, error);
  if (error) return failf("failed to resolve {} path {}: {}", label, display_path(path), error.message());
  // path_starts_with accepts equal paths, so the root itself has to be refused separately. With
  // root "/a/b", "/a/b/c" passes and "/a/bc" does not.
  if (canonical_path == canonical_root || !path_starts_with(canonical_path, canonical_root)) {
    return failf("refusing {} outside the allowed root.", label);
  }
  return canonical_path;
}

Result<UniqueFd> open_descendant(const fs::path& root, const fs::path& path, std::string_view label,
                                 const confined_open::Request& request) {
  CORVI_TRY(inside, canonical_descendant(root, path, label));
  std::error_code error;
  // canonical_descendant hands back only the path, so the root is resolved again to give
  // open_inside both in canonical form.
  const fs::path canonical_root = fs::canonical(root, error);
  if (error) return failf("failed to resolve {} root {}: {}", label, display_path(root), error.message());
  confined_open::Request refusing_links = request;
  // This overrides the caller's choice. A canonical path had no links when it was resolved, so
  // only a link put there since can make the open fail for this reason.
  refusing_links.links = confined_open::Links::Refuse;
  return confined_open::open_inside(canonical_root, inside, refusing_links);
}

std::string_view mime_type_for_path(const fs::path& path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kTypes{{
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"svg", "image/svg+xml"},
  }};
  constexpr std::string_view kFallback = "application/octet-stream";
  // "photo.png/" still names photo.png.
  const fs::path name = path.has_filename() ? path.filename() : path.parent_path().filename();
  // A name such as ".png" has no extension for std::filesystem and gets the fallback; "a.b.PNG"
  // gives ".PNG", which matches once lowered.
  const fs::path dotted = name.extension();
  std::string_view extension = dotted.native();
  if (extension.empty()) return kFallback;
  extension.remove_prefix(1);  // the dot
  if (!text::is_valid_utf8(extension)) return kFallback;
  const std::string lower = text::ascii_lower(extension);
  for (const auto& [known, type] : kTypes) {
    if (lower == known) return type;
  }
  return kFallback;
}

std::string display_path(const fs::path& path) {
  return text::decode_lossy(path.native());
}

// mismatch stops at the first differing component, so reaching the end of `prefix` means that all
// of it matched. Pass `prefix` without a trailing slash: "/a/b/" ends in an empty component, which
// "/a/b/c" does not match.
bool path_starts_with(const fs::path& path, const fs::path& prefix) {
  return std::ranges::mismatch(prefix, path).in1 == prefix.end();
}

}  // namespace path_safety
