/*
 * Turns a storyboard folder into one JSON value holding the page's text and its images as data
 * URLs. storyboard_html_path admits the folder by its spelling and finds the page;
 * read_storyboard_board then reads the page, collects asset names from it and from the caller, and
 * reads, checks and encodes them one by one. File contents come in through bounded_read, which
 * applies the size limits. One refused asset fails the whole board, so a caller never gets a
 * partial one.
 */
#include "media/storyboard_read.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "common/image_layer.h"
#include "common/text.h"
#include "files/confined_open.h"
#include "media/local_paths.h"

namespace fs = std::filesystem;

namespace storyboard_read {
namespace {

constexpr std::uint64_t kMaxPageBytes = 512'000;
constexpr std::uint64_t kMaxShotBytes = 256'000;
constexpr std::uint64_t kMaxFrameBytes = 16'000'000;
// Counts the page and the raw asset bytes, before they grow as data URLs.
constexpr std::uint64_t kMaxBoardBytes = 64'000'000;
constexpr std::size_t kMaxRequested = 100;
constexpr std::size_t kMaxAssets = 200;
constexpr std::uint32_t kMaxFrameEdge = 16'384;

// The stem allows no dot or slash, so a matching name cannot climb out of its folder.
const RE2& asset_name() {
  static const RE2 pattern(R"(^(?:shots/[a-z0-9_-]+\.svg|styleframes/[a-z0-9_-]+\.png)$)");
  return pattern;
}
const RE2& page_source() {
  static const RE2 pattern(
      R"((?i)\bsrc\s*=\s*["']((?:shots/[a-z0-9_-]+\.svg|styleframes/[a-z0-9_-]+\.png))["'])");
  return pattern;
}
const RE2& one_svg_element() {
  // The text must start with the svg tag, so an XML declaration before it is refused.
  static const RE2 pattern(R"(^\s*<svg\s[\s\S]*</svg>\s*$)");
  return pattern;
}
// Anything that could run code, reach outside the drawing or hide markup from
// this check.
const RE2& unsafe_svg_content() {
  // `<!` covers comments, CDATA and doctypes; `&#` and the backslash are escapes that could spell
  // a refused word another way. References inside the drawing are refused too, so fill="url(#a)"
  // fails.
  static const RE2 pattern(
      R"((?i)<!|<\?|<\s*(?:script|foreignObject|image|use|style|animate\w*|set)\b|\bon\w+\s*=|(?:href|src)\s*=|url\s*\(|image(?:-set)?\s*\(|&#|\\|@import)");
  return pattern;
}

std::unexpected<std::string> refused() {
  return fail(std::string(kStoryboardError));
}

bool is_hex_key(std::string_view name) {
  return name.size() == 64 &&
         std::ranges::all_of(name, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// The file `name` of the folder, at most `limit` bytes, reached through no link.
Result<std::string> bounded_read(const fs::path& folder, const fs::path& name, std::uint64_t limit) {
  const fs::path file = folder / name;
  if (!local_paths::no_links_up_to(file)) return refused();
  // Opened beneath "/" with every link refused: one swapped in since the walk
  // fails here.
  auto opened = confined_open::open_inside("/", file);
  if (!opened) return refused();
  // The type and size are asked of the open descriptor, so they describe the very file that is
  // read next.
  struct stat status {};
  if (::fstat(opened->get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      static_cast<std::uint64_t>(status.st_size) > limit) {
    return refused();
  }
  // Asking for one byte past the limit reveals a file that grew after fstat: with a limit of
  // 256,000, getting 256,001 bytes means refusal.
  auto bytes = local_paths::read_up_to(opened->get(), limit + 1);
  if (!bytes || bytes->size() > limit) return refused();
  return bytes;
}

// The caller must make sure that four bytes exist at `offset`. Bytes 00 00 02 00 give 512.
std::uint32_t big_endian_u32(std::string_view bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i)
    value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
  return value;
}

bool safe_shot(std::string_view svg) {
  return text::is_valid_utf8(svg) && RE2::FullMatch(svg, one_svg_element()) &&
         !RE2::PartialMatch(svg, unsafe_svg_content());
}

bool sound_style_frame(std::string_view png) {
  // 33 bytes are the 8-byte signature plus a whole IHDR chunk: length 4, type 4, data 13, checksum
  // 4. That puts the type at 12, the width at 16 and the height at 20.
  if (png.size() < 33 || !png.starts_with("\x89PNG\r\n\x1A\n") || png.substr(12, 4) != "IHDR") return false;
  const std::uint32_t width = big_endian_u32(png, 16);
  const std::uint32_t height = big_endian_u32(png, 20);
  return width >= 1 && width <= kMaxFrameEdge && height >= 1 && height <= kMaxFrameEdge;
}

// The src values of the page that name assets, in page order, as written.
std::vector<std::string> page_sources(std::string_view html) {
  std::vector<std::string> names;
  re2::StringPiece input(html.data(), html.size());
  std::string name;
  // Each match is consumed from `input`, which moves the search on and ends the loop. Repeated
  // names stay in the list; the caller skips them.
  while (RE2::FindAndConsume(&input, page_source(), &name))
    names.push_back(name);
  return names;
}

}  // namespace

Result<fs::path> storyboard_html_path(const fs::path& home, const fs::path& given) {
  // A trailing separator names the same folder.
  const fs::path folder = given.has_filename() ? given : given.parent_path();
  // Later comparisons go by spelling and resolve nothing, so "." and ".." have to be refused
  // first.
  if (!folder.is_absolute() || local_paths::has_dot_component(folder) || folder.filename() != "storyboard")
    return refused();
  const fs::path parent = folder.parent_path();
  if (parent == folder || parent.empty()) return refused();
  // Either the parent is called ".corvi-files", wherever it lies, or it is a folder named with 64
  // hex digits directly under the cache's projects folder in `home`.
  const bool project_form = parent.filename() == ".corvi-files";
  const bool cache_form =
      local_paths::same_components(parent.parent_path(), home / ".corvi-files" / "cache" / "projects") &&
      is_hex_key(parent.filename().native());
  if (!project_form && !cache_form) return refused();
  const fs::path page = folder / "storyboard.html";
  if (!local_paths::no_links_up_to(page)) return refused();
  struct stat status {};
  // lstat describes a link itself instead of its target, so a link is not a regular file here.
  if (::lstat(page.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
      static_cast<std::uint64_t>(status.st_size) > kMaxPageBytes) {
    return refused();
  }
  return page;
}

Result<Json> read_storyboard_board(const fs::path& home, const fs::path& given,
                                   const std::vector<std::string>& requested) {
  CORVI_TRY(page, storyboard_html_path(home, given));
  const fs::path folder = page.parent_path();
  CORVI_TRY(html, bounded_read(folder, "storyboard.html", kMaxPageBytes));
  if (!text::is_valid_utf8(html)) return refused();
  if (requested.size() > kMaxRequested) return refused();
  // Every requested name is checked before the first asset is read.
  for (const std::string& name : requested)
    if (!RE2::FullMatch(name, asset_name())) return refused();

  std::vector<std::string> candidates = page_sources(html);
  candidates.insert(candidates.end(), requested.begin(), requested.end());
  Json images = Json::object();
  std::uint64_t total = html.size();
  for (const std::string& name : candidates) {
    // A name already held is neither read nor counted again.
    if (images.contains(name)) continue;
    if (images.size() >= kMaxAssets) return refused();
    // page_source ignores case, so the page may yield "SHOTS/a.svg"; such a name fits neither
    // prefix and is skipped, not refused.
    const bool shot = name.starts_with("shots/") && name.ends_with(".svg");
    const bool frame = name.starts_with("styleframes/") && name.ends_with(".png");
    if (!shot && !frame) continue;
    CORVI_TRY(bytes, bounded_read(folder, name, shot ? kMaxShotBytes : kMaxFrameBytes));
    // The total starts at the page's size. With a 10-byte page, four frames of 16,000,000 bytes
    // reach 64,000,010 and the board is refused.
    total += bytes.size();
    if (total > kMaxBoardBytes) return refused();
    if (shot ? !safe_shot(bytes) : !sound_style_frame(bytes)) return refused();
    images[name] = image_layer::data_url(shot ? "image/svg+xml" : "image/png", bytes);
  }
  Json result = Json::object();
  result["html"] = std::move(html);
  result["images"] = std::move(images);
  return result;
}

}  // namespace storyboard_read
