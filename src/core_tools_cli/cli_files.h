#pragma once
// Reading whole files and streams, and paths as text.

#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>

#include "common/result.h"

namespace cli_files {

inline constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

// Fails with "the path holds a NUL byte" for such a path: the system would act
// on the text before the NUL, which names another file.
Status reject_nul(std::string_view path);

// The whole regular file at `path`, links followed. A folder fails with the
// operating system's "Is a directory"; devices and pipes are refused, since
// they may never end; more than `max_bytes` fails.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes = kNoLimit);

// As read_file, for a file already open (with O_NONBLOCK, so a pipe cannot
// stall the open).
Result<std::string> read_open_file(int fd, std::size_t max_bytes = kNoLimit);

// Whether something is at `path`, links followed; an error counts as no.
bool exists(const std::filesystem::path& path);
bool is_directory(const std::filesystem::path& path);

// A path as text; bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace cli_files
