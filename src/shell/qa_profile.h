#pragma once
// The user's home folder as the harness session start sees it.

#include <filesystem>

#include "common/result.h"

namespace qa_profile {

// The home folder, or the path service's error when it cannot be determined.
Result<std::filesystem::path> home();

}  // namespace qa_profile
