#pragma once
// The link refusal every ~/.corvi-files path passes before it is used, and the
// folder creation built on it. Part of the file kit: no application needed.

#include <filesystem>
#include <string>

#include "common/result.h"

namespace corvi_files {

// Fails with "Refusing linked path: <component>" when the path or any of its
// ancestors is a symbolic link. Components that do not exist yet pass; a path
// holding a NUL byte is refused.
Status reject_links(const std::filesystem::path& path);

// The refusal of `component`, a link met on the way.
std::string linked_path_refusal(const std::filesystem::path& component);

// Creates the folder and its missing ancestors with the default mode, after
// refusing links on the way.
Status mkdir(const std::filesystem::path& path);

}  // namespace corvi_files
