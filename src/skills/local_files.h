#pragma once
// Files the agent delivered: the delivery roots they may lie in, the check of a
// path the interface sends against them, their description (kind, size, pixel
// size, and for a Skill folder its identity and install state), the refusal of
// files that could launch code, and the bounded read of an expression file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_policy.h"
#include "common/result.h"
#include "framework/app.h"

namespace local_files {

// The media read roots (with the project folder when given), the installed
// Skills folder and the current project's skills folder, in that order.
Result<std::vector<std::filesystem::path>> delivery_roots(
    const framework::AppHandle& app, const std::optional<std::string>& project_directory);

// A resolved delivery path and the canonical root it lies in.
struct DeliveryPath {
  std::filesystem::path path;
  std::filesystem::path root;
};

// The canonical path of an absolute path without "." or ".." components that
// lies strictly inside one of the roots (its final names need not exist).
Result<DeliveryPath> resolve_delivery_path(const std::vector<std::filesystem::path>& roots,
                                           const std::filesystem::path& path);
// resolve_delivery_path, and it must be an existing regular file.
Result<DeliveryPath> existing_delivery_path(const std::vector<std::filesystem::path>& roots,
                                            const std::filesystem::path& path);

// One description per path, in order; at most 200 paths, and the first bad
// path fails the whole call.
Result<Json> describe_files(const std::vector<std::filesystem::path>& roots,
                            const std::vector<std::string>& paths,
                            const std::filesystem::path& installed_skills);

// The text of a .txt file of at most 1 MiB.
Result<std::string> read_expression(const std::vector<std::filesystem::path>& roots,
                                    const std::filesystem::path& path);

// The delivered file, when the default application may open it: only media
// kinds (image, video, audio, project, expression), never one that could
// launch code.
Result<DeliveryPath> openable_delivery_path(const std::vector<std::filesystem::path>& roots,
                                            const std::filesystem::path& path);

// "image", "video", "audio", "project", "script", "expression" or "other".
std::string_view file_kind(const std::filesystem::path& path);
// True for extensions that launch code when opened.
bool is_launchable(const std::filesystem::path& path);

using Dimensions = std::pair<std::uint32_t, std::uint32_t>;
// Width and height from the header of a PNG, JPEG, GIF, WebP or PSD file.
std::optional<Dimensions> image_dimensions(int fd, const std::filesystem::path& path);
// Width and height of the first video track of an MP4 or QuickTime file.
std::optional<Dimensions> video_dimensions(int fd);

}  // namespace local_files
