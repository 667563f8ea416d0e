#pragma once
// Checks for paths and names that come from outside: one safe path segment, a
// file name made safe, a path proven to lie inside a root, and the MIME type of
// an image path.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/unique_fd.h"
#include "files/confined_open.h"

namespace path_safety {

// Fails with "the path holds a NUL byte" for such a path: the system would act
// on the text before the NUL, which names another file.
Status reject_nul(const std::filesystem::path& path);

// The value trimmed of white space, when it is one plain file or folder name
// (ASCII letters, digits, "-", "." and "_"; not "." or ".."; no longer than a
// file system's name limit). `label` names the field in the refusal.
Result<std::string> validated_path_segment(std::string_view value, std::string_view label);

// `name` with control characters, invisible format characters (zero-width,
// direction marks, embeddings, overrides and isolates), "/", ":" and "\"
// replaced by "_", trimmed of white space and then of dots, and cut to at most
// 160 bytes with no dot left at its end. Empty when nothing but white space
// would remain.
std::string sanitize_file_name(std::string_view name);

// The canonical form of `path` when it exists and lies strictly inside `root`
// (both resolved through every link); `label` names the path in messages. A
// NUL byte in either is refused.
Result<std::filesystem::path> canonical_descendant(const std::filesystem::path& root,
                                                   const std::filesystem::path& path, std::string_view label);

// canonical_descendant, then the path opened beneath the root with every link
// refused, so a link swapped in after the check cannot lead the open outside.
Result<UniqueFd> open_descendant(const std::filesystem::path& root, const std::filesystem::path& path,
                                 std::string_view label, const confined_open::Request& request = {});

// The MIME type of an image path by its extension; "application/octet-stream"
// for anything else.
std::string_view mime_type_for_path(const std::filesystem::path& path);

// A path as display text; bytes that are not UTF-8 become U+FFFD.
std::string display_path(const std::filesystem::path& path);

// True when `path` begins with `prefix`, compared component by component
// (equality included).
bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& prefix);

}  // namespace path_safety
