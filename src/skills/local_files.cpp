/*
 * Decides which delivered paths may be touched, and describes, reads or clears for opening the
 * files behind them. delivery_roots builds the list of allowed folders; resolve_delivery_path
 * turns a path into a canonical one paired with the root that holds it, and the later steps work
 * on that pair. File kinds come from the extension, while picture and video sizes are read from
 * the header bytes through an open descriptor. An unreadable header costs only the dimensions,
 * whereas a path that breaks the rules fails the whole call.
 */
#include "skills/local_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "common/skill_manifest.h"
#include "common/text.h"
#include "common/url_encoding.h"
#include "files/confined_open.h"
#include "files/core_tools_policy.h"
#include "files/corvi_files.h"
#include "files/path_safety.h"
#include "platform/platform.h"
#include "skills/skill_catalogue.h"

namespace local_files {
namespace fs = std::filesystem;
namespace {

// The error text in describe_files spells this number out, so the two change together.
constexpr std::size_t kMaxDescribed = 200;
// One MiB, counted in bytes and not in characters; a file of exactly this size is still accepted.
constexpr std::size_t kMaxExpressionBytes = 1'048'576;
// Shared by all levels of one file's boxes, so a file packed with tiny boxes cannot keep the walk
// going for long.
constexpr int kMaxVideoBoxes = 4096;

// The part after the last dot in lower case: "Clip.final.MP4" gives "mp4". A name without a dot,
// one whose only dot comes first such as ".txt", one ending in a dot, and one that is not valid
// UTF-8 give an empty text, which file_kind turns into "other".
std::string extension_of(const fs::path& path) {
  const std::string name = path.filename().native();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || !text::is_valid_utf8(name)) return {};
  return text::ascii_lower(std::string_view(name).substr(dot + 1));
}

// Compares exactly, so the options must be in lower case to match what extension_of returns.
bool one_of(std::string_view value, std::initializer_list<std::string_view> options) {
  return std::ranges::find(options, value) != options.end();
}

// Exactly `size` bytes at `offset`; false on a short file or a read error.
bool read_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // pread takes its own offset and leaves the descriptor's position alone, so the header checks
    // can jump around the file in any order. It may return fewer bytes than asked, hence the loop.
    const ssize_t got = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// Reads a big-endian number: bytes 01 02 give 258. The width may be at most 4, or the high bytes
// are shifted out, and the caller makes sure that at + width lies within the bytes.
std::uint32_t be(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < width; ++i)
    value = (value << 8) | bytes[at + i];
  return value;
}

// The little-endian counterpart, taking the last byte first: 01 02 gives 513. The limits of be
// apply here too.
std::uint32_t le(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = width; i-- > 0;)
    value = (value << 8) | bytes[at + i];
  return value;
}

// A zero side means the header holds no usable size, so it is reported as unknown and not as 0.
std::optional<Dimensions> nonzero(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return std::nullopt;
  return Dimensions{width, height};
}

// Needs the signature and version 1, so the large-document variant, version 2, gives no size. The
// file stores height at 14 before width at 18, which is why the arguments look reversed.
std::optional<Dimensions> psd_dimensions(int fd) {
  std::array<std::uint8_t, 26> head{};
  if (!read_at(fd, 0, head) || !std::ranges::equal(std::span(head).first(4), std::string_view("8BPS")) ||
      be(head, 4, 2) != 1) {
    return std::nullopt;
  }
  return nonzero(be(head, 18, 4), be(head, 14, 4));
}

// Walks the JPEG markers to the first start-of-frame.
std::optional<Dimensions> jpeg_dimensions(int fd) {
  // Starts behind the two-byte start-of-image marker, which sniffed_dimensions has already
  // checked.
  std::uint64_t at = 2;
  for (int guard = 0; guard < 4096; ++guard) {
    std::array<std::uint8_t, 9> segment{};
    if (!read_at(fd, at, std::span(segment).first(4)) || segment[0] != 0xFF) return std::nullopt;
    const std::uint8_t marker = segment[1];
    // Extra FF bytes may pad the space before a marker. Stepping one byte makes the next round
    // read the last FF together with the real marker code.
    if (marker == 0xFF) {
      ++at;
      continue;
    }
    // C4, C8 and CC lie in the start-of-frame range but mark Huffman tables, an extension and
    // arithmetic coding conditions, so reading a size from them would give nonsense.
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      // The frame is FF, marker, two bytes of length, one of precision, then height at 5 and width
      // at 7.
      if (!read_at(fd, at, segment)) return std::nullopt;
      return nonzero(be(segment, 7, 2), be(segment, 5, 2));
    }
    // The length counts its own two bytes but not the marker: a segment with length 16 moves on by
    // 18.
    at += 2 + be(segment, 2, 2);
  }
  return std::nullopt;
}

// Goes by the leading bytes and not the name, so a PNG called "a.jpg" is still measured. The file
// may be shorter than the buffer; size holds what was really read, and each format checks that its
// fields lie within it.
std::optional<Dimensions> sniffed_dimensions(int fd) {
  std::array<std::uint8_t, 30> head{};
  std::size_t size = 0;
  while (size < head.size()) {
    const ssize_t got = ::pread(fd, head.data() + size, head.size() - size, static_cast<off_t>(size));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    size += static_cast<std::size_t>(got);
  }
  const auto starts = [&](std::string_view magic, std::size_t at = 0) {
    return size >= at + magic.size() &&
           std::equal(magic.begin(), magic.end(), head.begin() + static_cast<std::ptrdiff_t>(at),
                      [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
  };
  if (starts("\xFF\xD8")) return jpeg_dimensions(fd);
  if (starts("\x89PNG\r\n\x1A\n") && size >= 24) return nonzero(be(head, 16, 4), be(head, 20, 4));
  if ((starts("GIF87a") || starts("GIF89a")) && size >= 10) return nonzero(le(head, 6, 2), le(head, 8, 2));
  if (!starts("RIFF") || !starts("WEBP", 8)) return std::nullopt;
  // The low 14 bits are the size and the top two a scaling hint, so the mask keeps the hint out of
  // the number.
  if (starts("VP8 ", 12) && size >= 30) return nonzero(le(head, 26, 2) & 0x3FFF, le(head, 28, 2) & 0x3FFF);
  if (starts("VP8L", 12) && size >= 25) {
    // Two 14-bit fields, each holding the size less one: a stored 99 means 100. Adding one also
    // rules out zero, so nonzero is not needed here or for VP8X.
    const std::uint32_t bits = le(head, 21, 4);
    return Dimensions{(bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1};
  }
  if (starts("VP8X", 12) && size >= 30) return Dimensions{le(head, 24, 3) + 1, le(head, 27, 3) + 1};
  return std::nullopt;
}

// One level of ISO base media boxes between `begin` and `end`.
std::optional<Dimensions> video_atoms(int fd, std::uint64_t begin, std::uint64_t end, int depth, int& budget,
                                      bool& broken) {
  // Depth 0 is the file, 1 the inside of "moov" and 2 the inside of "trak", where the track header
  // sits. The first track with a real size wins. broken reports a malformed file through all
  // levels, while an exhausted budget just ends the search without a result.
  std::uint64_t at = begin;
  while (!broken && end - at >= 8 && budget > 0) {
    --budget;
    std::array<std::uint8_t, 16> header{};
    if (!read_at(fd, at, std::span(header).first(8))) {
      broken = true;
      break;
    }
    std::uint64_t size = be(header, 0, 4);
    std::uint64_t header_size = 8;
    // Size 1 means the real size follows as 64 bits, making the header 16 bytes long; size 0 means
    // the box runs to the end of the enclosing range.
    if (size == 1) {
      if (!read_at(fd, at + 8, std::span(header).subspan(8, 8))) {
        broken = true;
        break;
      }
      size = (std::uint64_t{be(header, 8, 4)} << 32) | be(header, 12, 4);
      header_size = 16;
    } else if (size == 0) {
      size = end - at;
    }
    // Keeps at from passing end, so end - at cannot wrap round, and makes each round advance. A
    // box claiming 4 bytes is smaller than its own header and is refused.
    if (size > end - at || size < header_size) {
      broken = true;
      break;
    }
    const std::string_view type(reinterpret_cast<const char*>(header.data()) + 4, 4);
    const std::uint64_t contents = at + header_size;
    const std::uint64_t length = size - header_size;
    if ((type == "moov" || type == "trak") && depth <= 1) {
      if (auto found = video_atoms(fd, contents, at + size, depth + 1, budget, broken)) return found;
    } else if (type == "tkhd" && depth == 2 && length >= 84) {
      std::array<std::uint8_t, 96> box{};
      if (!read_at(fd, contents, std::span(box).first(84))) {
        broken = true;
        break;
      }
      std::size_t shift = 0;
      // Version 1 widens two times and the duration from 4 to 8 bytes each, which moves the later
      // fields by 12 and the length from 84 to 96.
      if (box[0] == 1) {
        if (length < 96 || !read_at(fd, contents, box)) {
          broken = true;
          break;
        }
        shift = 12;
      } else if (box[0] != 0) {
        broken = true;
        break;
      }
      // Sizes are 16.16 fixed point, so the upper half is the whole number: 0x07800000 gives 1920.
      std::uint32_t width = be(box, 76 + shift, 4) >> 16;
      std::uint32_t height = be(box, 80 + shift, 4) >> 16;
      // Both diagonal terms of the matrix are zero when the picture is turned by a quarter. A
      // phone clip stored as 1920 by 1080 is then reported as 1080 by 1920, the way it is shown.
      if (be(box, 40 + shift, 4) == 0 && be(box, 56 + shift, 4) == 0) std::swap(width, height);
      // Tracks without a picture, such as sound, carry zero here; the walk goes on to the next
      // box.
      if (width != 0 && height != 0) return Dimensions{width, height};
    }
    at += size;
  }
  return std::nullopt;
}

// Words separated by one blank, nothing at either end.
std::string single_spaced(std::string_view text) {
  std::string out;
  bool gap = false;
  for (const char32_t c : url_encoding::code_points(text)) {
    if (text::is_white_space(c)) {
      // The blank is only noted and gets written before the next word, so "  a \n b " becomes "a
      // b" with nothing at either end.
      gap = !out.empty();
      continue;
    }
    if (gap) out.push_back(' ');
    gap = false;
    url_encoding::append_utf8(out, c);
  }
  return out;
}

// Takes the root along with the path, so the file is opened within the folder it was matched to.
Result<UniqueFd> open_delivered(const DeliveryPath& file) {
  return confined_open::open_inside(file.root, file.path);
}

Status links_refused(const fs::path& path) {
  return corvi_files::reject_links(path);
}

// Describes a delivered Skill folder in the same shape as a file, plus the Skill's own members.
// Links are refused at the manifest, report and cover before each is used, and a refusal fails the
// description.
Result<Json> describe_skill_folder(const fs::path& folder, const fs::path& installed_skills) {
  CORVI_TRY_STATUS(links_refused(folder / "SKILL.md"));
  CORVI_TRY(manifest, skill_manifest::parse_local_skill(folder));
  const fs::path report = folder / "references" / "report.md";
  CORVI_TRY_STATUS(links_refused(report));
  const std::string summary = single_spaced(manifest.summary);
  std::error_code error;
  const bool has_report = fs::is_regular_file(fs::status(report, error));
  const fs::path canonical_installed = fs::canonical(installed_skills, error);
  // The folder is already canonical, so the installed folder must be too before they are compared.
  // If that folder does not exist yet, the Skill counts as not installed.
  const bool installed = !error && folder.parent_path() == canonical_installed;
  const fs::path name = folder.filename();
  if (name.empty()) return fail("Missing Skill folder name");
  const bool destination_exists = fs::exists(fs::status(installed_skills / name, error));
  Json described{{"path", nullptr},  {"exists", true},    {"size", nullptr},
                 {"width", nullptr}, {"height", nullptr}, {"kind", "skill"}};
  described.update(
      Json{{"skillId", manifest.id}, {"displayName", manifest.display_name}, {"summary", summary}});
  // A cover path that is not a plain relative one, or that names no regular file, just leaves
  // coverPath out.
  if (manifest.cover && skill_catalogue::is_safe_relative_asset_path(*manifest.cover)) {
    const fs::path cover = folder / fs::path(text::trim(*manifest.cover));
    CORVI_TRY_STATUS(links_refused(cover));
    if (fs::is_regular_file(fs::status(cover, error)))
      described["coverPath"] = path_safety::display_path(cover);
  }
  described["hasReport"] = has_report;
  described["installed"] = installed;
  described["destinationExists"] = destination_exists;
  return described;
}

Result<Json> describe_one(const std::string& sent, const DeliveryPath& file,
                          const fs::path& installed_skills) {
  const std::string_view kind = file_kind(file.path);
  std::error_code error;
  const fs::file_status status = fs::status(file.path, error);
  Json described;
  // Has to be tested before error, because a missing file may set error as well. A missing
  // delivery is a normal answer with exists false.
  if (status.type() == fs::file_type::not_found) {
    described =
        Json{{"exists", false}, {"size", nullptr}, {"width", nullptr}, {"height", nullptr}, {"kind", kind}};
  } else if (error) {
    return fail(error.message());
  } else if (fs::is_regular_file(status)) {
    const std::uintmax_t size = fs::file_size(file.path, error);
    if (error) return fail(error.message());
    std::optional<Dimensions> dimensions;
    if (kind == "image" || kind == "video") {
      // A failed open is no error here: width and height stay null and the rest is still reported.
      if (auto fd = open_delivered(file)) {
        dimensions = kind == "image" ? image_dimensions(fd->get(), file.path) : video_dimensions(fd->get());
      }
    }
    described = Json{{"exists", true},
                     {"size", size},
                     {"width", dimensions ? Json(dimensions->first) : Json(nullptr)},
                     {"height", dimensions ? Json(dimensions->second) : Json(nullptr)},
                     {"kind", kind}};
  } else if (fs::is_directory(status)) {
    CORVI_TRY(skill, describe_skill_folder(file.path, installed_skills));
    described = std::move(skill);
  } else {
    return fail("Delivery path must be a regular file or Skill folder.");
  }
  // Gives back the path as it was sent, not the canonical one, so the caller can match answers to
  // requests.
  described["path"] = sent;
  return described;
}

// Linux launches more than the extension list says: desktop entries, AppImages,
// self-extracting installers, scripts with an interpreter line and anything
// with an execute bit.
bool launches_on_linux(int fd, const fs::path& path) {
  if (one_of(extension_of(path), {"desktop", "appimage", "run"})) return true;
  struct stat info {};
  // A file whose mode cannot be read counts as launchable, so the doubt leads to a refusal.
  if (::fstat(fd, &info) != 0 || (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) return true;
  std::array<std::uint8_t, 2> head{};
  return read_at(fd, 0, head) && head[0] == '#' && head[1] == '!';
}

}  // namespace

Result<std::vector<fs::path>> delivery_roots(const framework::AppHandle& app,
                                             const std::optional<std::string>& project_directory) {
  if (project_directory) {
    const fs::path given(*project_directory);
    // Checked on the path as given, since canonical resolves links and would hide them.
    CORVI_TRY_STATUS(corvi_files::reject_links(given));
    CORVI_TRY(home, platform::home_dir());
    std::error_code error;
    const fs::path canonical = fs::canonical(given, error);
    if (error) return fail(error.message());
    if (!given.is_absolute() || !fs::is_directory(fs::status(canonical, error)) ||
        core_tools_policy::is_too_broad_directory(canonical, home)) {
      return fail("Invalid project directory.");
    }
  }
  // Failing to find the data folder is not fatal; the roots are then built without it.
  auto app_data = app.paths().app_data_dir();
  std::vector<fs::path> roots = core_tools_policy::thumbnail_read_roots(
      app_data ? std::optional(*app_data) : std::nullopt,
      project_directory ? std::optional<std::string_view>(*project_directory) : std::nullopt);
  CORVI_TRY(skills, corvi_files::skills_root(app));
  CORVI_TRY(project, corvi_files::project_root(app));
  roots.push_back(std::move(skills));
  roots.push_back(project / "skills");
  return roots;
}

// The path need not exist, which is how describe_files can report a missing file. Existence is
// left to existing_delivery_path.
Result<DeliveryPath> resolve_delivery_path(const std::vector<fs::path>& roots, const fs::path& path) {
  const bool traversal =
      std::ranges::any_of(path, [](const fs::path& part) { return part == "." || part == ".."; });
  if (!path.is_absolute() || traversal) return fail("Delivery paths must be absolute without traversal.");
  CORVI_TRY_STATUS(corvi_files::reject_links(path));
  auto candidate = core_tools_policy::canonicalize_allowing_missing(path);
  if (!candidate) return fail(candidate.error().message);
  for (const fs::path& root : roots) {
    std::error_code error;
    const fs::path canonical = fs::canonical(root, error);
    // A root that cannot be resolved, for instance because it does not exist yet, is skipped. So
    // is a root equal to the path: with the root "/m", "/m/a.png" passes but "/m" itself does not,
    // unless another root holds it.
    if (error || *candidate == canonical) continue;
    if (path_safety::path_starts_with(*candidate, canonical)) return DeliveryPath{*candidate, canonical};
  }
  return fail("Delivery path is outside the allowed Corvi media folders.");
}

Result<DeliveryPath> existing_delivery_path(const std::vector<fs::path>& roots, const fs::path& path) {
  CORVI_TRY(file, resolve_delivery_path(roots, path));
  std::error_code error;
  if (!fs::is_regular_file(fs::status(file.path, error)))
    return fail("Delivery path must be an existing regular file.");
  return file;
}

Result<Json> describe_files(const std::vector<fs::path>& roots, const std::vector<std::string>& paths,
                            const fs::path& installed_skills) {
  if (paths.size() > kMaxDescribed) return fail("At most 200 delivery files may be described.");
  std::vector<DeliveryPath> resolved;
  // All paths are resolved before the first is described, so one bad path fails the call before
  // any file is opened.
  for (const std::string& path : paths) {
    CORVI_TRY(file, resolve_delivery_path(roots, path));
    resolved.push_back(std::move(file));
  }
  Json described = Json::array();
  for (std::size_t i = 0; i < paths.size(); ++i) {
    CORVI_TRY(one, describe_one(paths[i], resolved[i], installed_skills));
    described.push_back(std::move(one));
  }
  return described;
}

Result<std::string> read_expression(const std::vector<fs::path>& roots, const fs::path& path) {
  CORVI_TRY(file, existing_delivery_path(roots, path));
  if (file_kind(file.path) != "expression") return fail("Expected an expression text file.");
  CORVI_TRY(fd, open_delivered(file));
  // The extra byte tells a full file from one that is too large: 1,048,576 bytes leave it unused,
  // one more fills it and is refused below.
  std::string bytes(kMaxExpressionBytes + 1, '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(std::error_code(errno, std::generic_category()).message());
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  if (done > kMaxExpressionBytes) return fail("Expression file is too large.");
  bytes.resize(done);
  if (!text::is_valid_utf8(bytes)) return fail("stream did not contain valid UTF-8");
  return bytes;
}

Result<DeliveryPath> openable_delivery_path(const std::vector<fs::path>& roots, const fs::path& path) {
  CORVI_TRY(file, existing_delivery_path(roots, path));
  // The descriptor lets the checks below look at the mode and first bytes of the file itself:
  // "clip.mp4" with an execute bit set is refused despite its name.
  CORVI_TRY(fd, open_delivered(file));
  // Only the kinds of media a delivery is made of open, and none that could
  // launch code: a file named for some other handler (a web page, an
  // installer, a launcher) is refused whatever its name says.
  const std::string_view kind = file_kind(file.path);
  const bool media =
      kind == "image" || kind == "video" || kind == "audio" || kind == "project" || kind == "expression";
  if (!media || is_launchable(file.path) || launches_on_linux(fd.get(), file.path))
    return fail("This file type cannot be opened from Corvi.");
  return file;
}

// The result goes to the caller as "kind" and also steers this code: only "expression" can be read
// as text, only "image" and "video" are measured, and "script" and "other" do not open.
std::string_view file_kind(const fs::path& path) {
  const std::string extension = extension_of(path);
  if (one_of(extension, {"png", "jpg", "jpeg", "gif", "psd", "webp"})) return "image";
  if (one_of(extension, {"mp4", "mov"})) return "video";
  if (one_of(extension, {"wav", "mp3", "aif", "aiff", "m4a"})) return "audio";
  if (one_of(extension, {"aep", "aepx"})) return "project";
  if (one_of(extension, {"jsx", "jsxbin"})) return "script";
  if (extension == "txt") return "expression";
  return "other";
}

bool is_launchable(const fs::path& path) {
  return one_of(extension_of(path),
                {"sh",   "app",    "zsh",     "pkg",      "dmg",      "jar",        "exe",  "bat",
                 "cmd",  "ps1",    "vbs",     "msi",      "jsx",      "bash",       "tool", "scpt",
                 "mpkg", "jsxbin", "command", "workflow", "terminal", "applescript"});
}

// The extension matters only for PSD, whose signature the sniffing does not know.
std::optional<Dimensions> image_dimensions(int fd, const fs::path& path) {
  if (extension_of(path) == "psd") return psd_dimensions(fd);
  return sniffed_dimensions(fd);
}

std::optional<Dimensions> video_dimensions(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::nullopt;
  int budget = kMaxVideoBoxes;
  bool broken = false;
  auto found = video_atoms(fd, 0, static_cast<std::uint64_t>(info.st_size), 0, budget, broken);
  // A damaged box structure gives no size at all. An empty file is not damaged: the walk finds no
  // box and the result is empty as well.
  if (broken) return std::nullopt;
  return found;
}

}  // namespace local_files
