/*
 * Makes and drops a private folder that owns its contents, and wraps rename, removal and existence
 * checks so failures come back as values instead of exceptions.
 */
#include "plugins/plugin_staging.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "common/crypto.h"

namespace plugin_manager {
namespace fs = std::filesystem;

Result<StagingFolder> StagingFolder::create(const fs::path& parent, std::string_view prefix) {
  // mkdir itself tests for a taken name, so no separate check can race with it; only EEXIST draws
  // a new suffix, up to 64 tries.
  for (int attempt = 0;; ++attempt) {
    CORVI_TRY(suffix, crypto::random_alphanumeric(6));
    fs::path path = parent / (std::string(prefix) + suffix);
    if (::mkdir(path.c_str(), 0700) == 0) return StagingFolder(std::move(path));
    if (errno != EEXIST || attempt == 63) return fail(errno_text());
  }
}

// Emptying the source leaves one owner, so its destructor deletes nothing.
StagingFolder::StagingFolder(StagingFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}

StagingFolder::~StagingFolder() {
  std::error_code ignored;
  if (!path_.empty()) fs::remove_all(path_, ignored);
}

Status rename_entry(const fs::path& from, const fs::path& to) {
  std::error_code error;
  fs::rename(from, to, error);
  if (error) return fail(error.message());
  return {};
}

Status remove_tree(const fs::path& path) {
  std::error_code error;
  fs::remove_all(path, error);
  if (error) return fail(error.message());
  return {};
}

// A dangling link counts here but not in present.
bool entry_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

bool present(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::status(path, error));
}

}  // namespace plugin_manager
