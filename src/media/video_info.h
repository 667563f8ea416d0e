#pragma once
// The facts of a local video for the interface: name, type, size, and the
// duration and frame rate a short ffprobe run reports, plus the attachment
// copy holding the same bytes.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/json_policy.h"
#include "common/result.h"

namespace video_info {

struct ProbeConfig {
  std::chrono::milliseconds deadline{500};
  std::size_t capture_bytes = 8192;
};

struct VideoTiming {
  std::optional<double> duration_seconds;
  std::optional<double> fps;
};

// Duration and frame rate from ffprobe's JSON; each only when positive and finite.
VideoTiming video_timing_from_probe(const Json& probe);

// {name, type, size, localPath} and the timing the probe gives; none when the
// path is not an absolute regular file with a supported video extension.
// Blocks for at most the probe's deadline.
std::optional<Json> local_video_info(const std::filesystem::path& path, const std::filesystem::path& ffprobe,
                                     const ProbeConfig& config = {});

// The first candidate, other than the path itself, with the video's size and
// SHA-256.
std::optional<std::string> matching_video_attachment(const std::filesystem::path& path,
                                                     std::span<const std::filesystem::path> candidates);

// The command's work: the facts, and `matchingPath` among the attachment
// copies that resolve inside `attachment_root` (none when it is unknown);
// null when not a video. Blocks.
Result<Json> read_local_video_info(const std::filesystem::path& path,
                                   const std::vector<std::string>& attachment_paths,
                                   const Result<std::filesystem::path>& ffprobe,
                                   const std::optional<std::filesystem::path>& attachment_root,
                                   const ProbeConfig& config = {});

}  // namespace video_info
