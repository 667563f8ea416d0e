#pragma once
// The user's home folder as the harness session start sees it.

#include <filesystem>

#include "common/result.h"
#include "framework/app.h"

namespace qa_profile {

// The home folder from the framework's path service, or its error when it
// cannot be determined.
Result<std::filesystem::path> home(const framework::AppHandle& app);

}  // namespace qa_profile
