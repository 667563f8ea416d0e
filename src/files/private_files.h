#pragma once
// Private state files: the atomic writer that leaves only the current user able
// to read the result, and the streaming SHA-256 of a file. Every path holding a
// NUL byte is refused.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace private_files {

// Replaces the whole content of `target` so that a reader sees the old file or
// the complete new one. The parent folder is created when missing and set to
// 0700; the file ends with mode 0600. A symbolic link at `target` is replaced,
// never followed.
Status atomic_write_private_file(const std::filesystem::path& target, std::string_view bytes);

// Sets the mode of an existing file to 0600.
Status restrict_current_user_file_permissions(const std::filesystem::path& path);

struct FileHash {
  std::string hex;      // 64 lower-case hexadecimal characters
  std::uint64_t bytes;  // number of bytes read
};

// SHA-256 of the file's content, read in 128 KiB blocks.
Result<FileHash> hash_file_sha256(const std::filesystem::path& path);

}  // namespace private_files
