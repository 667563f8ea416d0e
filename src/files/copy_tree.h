#pragma once
// The recursive copy of the store's migrations and installs: it refuses
// links, never overwrites, and accepts a target file that is already the same.

#include <filesystem>
#include <string>

#include "common/result.h"

namespace corvi_files {

// Copies `source` (a folder or a regular file) to `target`. A missing source
// copies nothing. A new file arrives whole through a temporary sibling; an
// existing one with other bytes stops the copy with "Migration conflict; both
// copies retained: <target>", leaving both. Anything but folders and regular
// files fails with "Unsupported migration entry: <source>".
Status copy_tree(const std::filesystem::path& source, const std::filesystem::path& target);

// SHA-256 of the file's bytes as 64 lower-case hexadecimal characters.
Result<std::string> file_hash(const std::filesystem::path& path);

}  // namespace corvi_files
