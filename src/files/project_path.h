#pragma once
// What counts as an After Effects project path, and its normal form.

#include <string>
#include <string_view>

#include "common/result.h"

namespace corvi_files {

// The path with backslashes as slashes and the long-path prefixes "//?/" and
// "//?/UNC/" taken off, when it is absolute, free of NUL, "." and ".."
// components, and ends in ".aep" or ".aepx" in any letter case. Otherwise
// "Expected an absolute .aep or .aepx path without traversal". A drive path
// ("C:/...") is relative here and refused. Normal forms pass unchanged.
Result<std::string> project_path(std::string_view text);

}  // namespace corvi_files
