#pragma once
// Small file facts and reads the storage uses beside the database and the
// workspace files, each failing with the system's own text.

#include <filesystem>
#include <span>
#include <string>

#include "common/result.h"

namespace storage_files {

// The whole content of a file.
Result<std::string> read_whole_file(const std::filesystem::path& path);

// Any file-system entry at the path, a dangling link included.
bool entry_exists(const std::filesystem::path& path);

// A symbolic link stands at the path.
bool is_link(const std::filesystem::path& path);

// The path's metadata can be read (links followed).
bool metadata_readable(const std::filesystem::path& path);

// Creates the folder and its missing parents; the folders made here get mode
// 0700, existing ones are left as they are.
Status create_private_directories(const std::filesystem::path& path);

// Replaces the file with the whole content (mode 0600): the content is
// written and flushed in a temporary beside it, which is renamed over it, so
// an interrupted or failed write leaves the previous file as it was. A link at
// the path fails with the system's text for ELOOP.
Status write_private_file(const std::filesystem::path& path, std::span<const char> content);

}  // namespace storage_files
