#pragma once
// Whole small files of the store, read without following a final link.

#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace file_reads {

// The file's bytes; none when it does not exist. Other failures answer the
// system's text; a file over `max_bytes` fails with `too_large`.
Result<std::optional<std::string>> read_if_exists(
    const std::filesystem::path& path, std::size_t max_bytes = std::numeric_limits<std::size_t>::max(),
    std::string_view too_large = "file is too large");

// The file's bytes as UTF-8 text; a missing file is the system's error.
Result<std::string> read_text(const std::filesystem::path& path);

// Whether an entry exists at the path (links not followed); other failures
// answer the system's text.
Result<bool> exists(const std::filesystem::path& path);

// The text the store gives for bytes that are not UTF-8.
inline constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";

}  // namespace file_reads
