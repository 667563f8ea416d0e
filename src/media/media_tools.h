#pragma once
// Local media readers.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.h"

namespace media_tools {

// The project folder a reader may widen its roots with, trimmed: only an
// absolute folder that canonicalises to a directory and is not too broad
// measured against `home`. Anything else is ignored: the interface names it,
// and "/" or the home folder would open every image on the disk.
std::optional<std::string> accepted_project_folder(std::optional<std::string_view> folder,
                                                   const std::optional<std::filesystem::path>& home);

// core_tools_policy::thumbnail_read_roots for the application's data folder and an accepted
// project folder.
std::vector<std::filesystem::path> media_read_roots(const framework::AppHandle& app,
                                                    std::optional<std::string_view> project_folder,
                                                    const std::optional<std::filesystem::path>& home);

}  // namespace media_tools
