#pragma once
// The attachment copies once imported: every local path handed in is confined
// to an existing entry strictly inside <application data>/attachments before
// it is tested, read or removed. The media subsystem reaches the copies only
// through these functions. An absent root is an empty store; nothing here
// creates it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "framework/app.h"

namespace attachment_store {

// <application data>/attachments; nothing on disk is examined.
Result<std::filesystem::path> attachment_root(const framework::AppHandle& app);
std::filesystem::path root_in(const std::filesystem::path& app_data);

// The canonical path of an existing entry strictly inside the root; none for
// a blank text, an absent root or nothing at the path; an existing path that
// is the root or lies outside it (also through a link) is refused.
Result<std::optional<std::filesystem::path>> resolve_attachment_path(const std::filesystem::path& root,
                                                                     std::string_view local_path);

// Whether the local path names a regular file in the store.
Result<bool> local_copy_exists(const std::filesystem::path& root, std::string_view local_path);

// Removes one copy, and its attachment folder when that is left empty; true
// when this call removed a file.
Result<bool> delete_composer_attachment(const std::filesystem::path& root, std::string_view local_path);

// The paths that resolve, in input order; the others are dropped.
std::vector<std::filesystem::path> resolve_attachment_paths(const std::filesystem::path& root,
                                                            std::span<const std::string> local_paths);

// The first candidate whose SHA-256 (lower-case hex) and size both match; a
// candidate that cannot be read is passed over.
std::optional<std::filesystem::path> find_matching_video_attachment(
    std::span<const std::filesystem::path> candidates, std::string_view sha256_hex, std::uint64_t bytes);

// The bytes of, or the path to, the copy a local path names.
Result<std::string> read_attachment_copy(const std::filesystem::path& root, std::string_view local_path);
Result<std::filesystem::path> locate_attachment_copy(const std::filesystem::path& root,
                                                     std::string_view local_path);

}  // namespace attachment_store
