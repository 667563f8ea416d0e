#pragma once
// Reading whole files and streams, and paths as text.

#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>

#include "common/result.h"

namespace cli_files {

inline constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

// Everything `fd` yields until its end. Fails with the operating system's text,
// or when more than `max_bytes` arrive. `expected_size` sizes the first buffer.
Result<std::string> read_to_end(int fd, std::size_t max_bytes = kNoLimit, std::size_t expected_size = 0);

// The whole regular file at `path`, links followed. A folder fails with the
// operating system's "Is a directory"; devices and pipes are refused, since
// they may never end.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes = kNoLimit);

// Whether something is at `path`, links followed; an error counts as no.
bool exists(const std::filesystem::path& path);
bool is_directory(const std::filesystem::path& path);

// A path as text; bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace cli_files
