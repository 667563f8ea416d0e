#pragma once
// Small file facts and reads the storage uses beside the database and the
// workspace files, each failing with the system's own text.

#include <filesystem>
#include <string>

#include "common/result.h"

namespace storage_files {

// The whole content of a file.
Result<std::string> read_whole_file(const std::filesystem::path& path);

// Any file-system entry at the path, a dangling link included.
bool entry_exists(const std::filesystem::path& path);

// The path's metadata can be read (links followed).
bool metadata_readable(const std::filesystem::path& path);

}  // namespace storage_files
