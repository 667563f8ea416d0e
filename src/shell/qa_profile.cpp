#include "shell/qa_profile.h"

#include "platform/platform.h"

namespace qa_profile {

Result<std::filesystem::path> home() {
  return platform::home_dir();
}

}  // namespace qa_profile
