#pragma once
// The private folder a plugin is assembled in, or moved aside to, inside the
// plugins folder: removed with everything in it when dropped, unless a
// rollback failed and what it holds must stay for the user.

#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace plugin_manager {

class StagingFolder {
 public:
  // A new folder named `prefix` and six random letters and digits in `parent`.
  static Result<StagingFolder> create(const std::filesystem::path& parent, std::string_view prefix);
  StagingFolder(StagingFolder&& other) noexcept;
  StagingFolder& operator=(StagingFolder&&) = delete;
  ~StagingFolder();

  const std::filesystem::path& path() const { return path_; }
  void keep() { path_.clear(); }

 private:
  explicit StagingFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// The operating system's texts for the few moves the manager makes.
Status rename_entry(const std::filesystem::path& from, const std::filesystem::path& to);
Status remove_tree(const std::filesystem::path& path);
// Whether an entry is there, the link itself counted.
bool entry_exists(const std::filesystem::path& path);
// Whether something is there, links followed.
bool present(const std::filesystem::path& path);

}  // namespace plugin_manager
