/*
 * Passes on the path service's answer unchanged, its error included.
 */
#include "shell/qa_profile.h"

namespace qa_profile {

Result<std::filesystem::path> home(const framework::AppHandle& app) {
  return app.paths().home_dir();
}

}  // namespace qa_profile
