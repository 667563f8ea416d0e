/*
 * Collects what can be told about a local video and looks for an attachment with the same content.
 * The extension and a stat decide whether the path counts as a video at all; ffprobe then adds
 * timing if it can, and its failure costs only those fields. The attachment search runs last and
 * compares sizes before it hashes anything. The timing itself is read from the probe's JSON by
 * video_timing_from_probe.
 */
#include "media/video_info.h"

#include <sys/stat.h>

#include <array>
#include <utility>

#include "common/process_util.h"
#include "common/text.h"
#include "files/path_safety.h"
#include "files/private_files.h"
#include "media/local_paths.h"
#include "storage/attachment_store.h"

namespace fs = std::filesystem;

namespace video_info {
namespace {

// The error text in read_local_video_info spells this number out, so the two must change together.
constexpr std::size_t kMaxAttachments = 8;

// Keys are in lower case because they are compared with the lowered extension; "CLIP.MOV" finds
// "mov".
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kVideoTypes = {{
    {"mp4", "video/mp4"},
    {"mov", "video/quicktime"},
    {"m4v", "video/x-m4v"},
    {"avi", "video/x-msvideo"},
    {"mkv", "video/x-matroska"},
    {"webm", "video/webm"},
}};

std::optional<std::uint64_t> regular_file_size(const fs::path& path) {
  // stat follows links, so a link to a regular file gives the size of its target. Folders and
  // devices give none, as a missing file does.
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(status.st_size);
}

// The probe's JSON, when it ran to a clean end in time.
std::optional<Json> probe(const fs::path& path, const fs::path& ffprobe, const ProbeConfig& config) {
  subprocess::Options command;
  // The arguments go as a list, so blanks or quotes in the path need no escaping. The protocol
  // whitelist keeps ffprobe to local files even if the media refers to a network address, and
  // "v:0" picks the first video stream.
  command.argv = {ffprobe.native(),
                  "-v",
                  "error",
                  "-protocol_whitelist",
                  "file",
                  "-select_streams",
                  "v:0",
                  "-show_entries",
                  "stream=duration,avg_frame_rate,r_frame_rate:format=duration",
                  "-of",
                  "json",
                  path.native()};
  command.out = subprocess::Stdio::Pipe;
  command.err = subprocess::Stdio::Pipe;
  auto outcome =
      process_util::run_captured(std::move(command), config.deadline, std::nullopt, config.capture_bytes, 0);
  // The status is tested for presence before its code is read. Output from a run that timed out or
  // failed is dropped, even if some JSON had arrived.
  if (!outcome || outcome->timed_out || outcome->cancelled || !outcome->status || outcome->status->code != 0)
    return std::nullopt;
  auto parsed = json_policy::parse(outcome->stdout_capture.to_text_lossy());
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

std::optional<Json> local_video_info(const fs::path& path, const fs::path& ffprobe,
                                     const ProbeConfig& config) {
  const std::string extension = local_paths::lower_extension(path);
  // The projection compares the first of each pair, the extension; the second becomes the type
  // reported below.
  const auto type =
      std::ranges::find(kVideoTypes, extension, &std::pair<std::string_view, std::string_view>::first);
  if (!path.is_absolute() || type == kVideoTypes.end() || !text::is_valid_utf8(path.extension().native()))
    return std::nullopt;
  const std::optional<std::uint64_t> size = regular_file_size(path);
  if (!size) return std::nullopt;
  Json info = Json::object();
  info["name"] = path_safety::display_path(path.filename());
  info["type"] = type->second;
  info["size"] = *size;
  info["localPath"] = path_safety::display_path(path);
  // Without a probe result the info still goes out, only without duration and frame rate.
  if (const std::optional<Json> probed = probe(path, ffprobe, config)) {
    const VideoTiming timing = video_timing_from_probe(*probed);
    if (timing.duration_seconds) info["durationSeconds"] = *timing.duration_seconds;
    if (timing.fps) info["fps"] = *timing.fps;
  }
  return info;
}

std::optional<std::string> matching_video_attachment(const fs::path& path,
                                                     std::span<const fs::path> candidates) {
  const std::optional<std::uint64_t> size = regular_file_size(path);
  if (!size) return std::nullopt;
  std::vector<fs::path> same_size;
  for (const fs::path& candidate : candidates) {
    // The path itself is left out, since it would always match. A candidate that cannot be read
    // has no size and so never equals the one found above.
    if (!local_paths::same_components(candidate, path) && regular_file_size(candidate) == size)
      same_size.push_back(candidate);
  }
  // Returning here spares hashing the whole video when no candidate could match.
  if (same_size.empty()) return std::nullopt;
  const auto hash = private_files::hash_file_sha256(path);
  if (!hash) return std::nullopt;
  const auto match = attachment_store::find_matching_video_attachment(same_size, hash->hex, hash->bytes);
  if (!match) return std::nullopt;
  return path_safety::display_path(*match);
}

Result<Json> read_local_video_info(const fs::path& path, const std::vector<std::string>& attachment_paths,
                                   const Result<fs::path>& ffprobe,
                                   const std::optional<fs::path>& attachment_root,
                                   const ProbeConfig& config) {
  if (attachment_paths.size() > kMaxAttachments) return fail("At most 8 attachments may be compared.");
  // A missing ffprobe fails the whole command, unlike a probe run that fails, which only leaves
  // out the timing.
  if (!ffprobe) return fail(ffprobe.error());
  std::optional<Json> info = local_video_info(path, *ffprobe, config);
  // Not being a video is a successful answer of JSON null, not an error.
  if (!info) return Json(nullptr);
  // With no attachment root the list stays empty and matchingPath is left out.
  const std::vector<fs::path> candidates =
      attachment_root ? attachment_store::resolve_attachment_paths(*attachment_root, attachment_paths)
                      : std::vector<fs::path>();
  if (auto match = matching_video_attachment(path, candidates)) (*info)["matchingPath"] = std::move(*match);
  return std::move(*info);
}

}  // namespace video_info
