#pragma once
// Local media readers.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace media_tools {

// The folders the local media readers may read: the application data folder's
// attachments and generated folders (when that folder is known), the snapshots
// folder in the temporary folder, and, for a non-blank project folder, its
// snapshots folder and the project folder itself. Neither checked nor
// canonicalised; the path policy drops those that do not exist.
std::vector<std::filesystem::path> thumbnail_read_roots(std::optional<std::filesystem::path> app_data_dir,
                                                        std::optional<std::string_view> project_folder);

}  // namespace media_tools
