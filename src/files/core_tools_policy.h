#pragma once
// The tool path policy: which files the agent's tools may read and write, and
// the path operations it is built from.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd.h"
#include "files/confined_open.h"
#include "files/path_safety.h"

namespace core_tools_policy {

enum class Access { Read, Write };

inline constexpr std::string_view kInvalidPath = "INVALID_PATH";
inline constexpr std::string_view kPathOutsideAllowedRoots = "PATH_OUTSIDE_ALLOWED_ROOTS";

// A refusal as the tool layers report it: an upper-case code and a message.
struct PolicyError {
  std::string code;
  std::string message;

  // The "PATH_OUTSIDE_ALLOWED_ROOTS" refusal for `path` and `access`.
  static PolicyError outside(const std::filesystem::path& path, Access access);

  bool operator==(const PolicyError&) const = default;
};

template <class T>
using PolicyResult = std::expected<T, PolicyError>;

// Read and write roots (canonical existing folders, sorted, unique) and the
// workspace folder that relative requests start from. Immutable.
class PathPolicy {
 public:
  // Roots that cannot be canonicalised or are not folders are dropped; fails
  // only when the workspace folder is unavailable or inside no read root.
  static PolicyResult<PathPolicy> create(const std::vector<std::filesystem::path>& read_roots,
                                         const std::vector<std::filesystem::path>& write_roots,
                                         const std::filesystem::path& workspace);

  // Resolves `requested` against `workdir` (itself resolved against the
  // workspace for reading) or, when that is absent or blank, the workspace.
  PolicyResult<std::filesystem::path> resolve(std::string_view requested,
                                              std::optional<std::string_view> workdir, Access access) const;

  // The canonical path of `requested` (absolute, or relative to `base`) when it
  // lies inside a root of `access`.
  PolicyResult<std::filesystem::path> resolve_from(const std::filesystem::path& base,
                                                   std::string_view requested, Access access) const;

  // Opens a path that resolve admitted for `access` beneath the root holding
  // it, refusing every link on the way: a link swapped in after the check
  // fails the open instead of leading out of the root.
  Result<UniqueFd> open(const std::filesystem::path& admitted, Access access,
                        const confined_open::Request& request) const;
  // Makes the missing folders of an admitted path beneath its root, the same way.
  Status make_folders(const std::filesystem::path& admitted, Access access) const;

  const std::vector<std::filesystem::path>& read_roots() const { return read_roots_; }
  const std::vector<std::filesystem::path>& write_roots() const { return write_roots_; }
  const std::filesystem::path& workspace() const { return workspace_; }

 private:
  // The root of `access` that holds `admitted`, and the path beneath it.
  Result<std::pair<UniqueFd, std::filesystem::path>> beneath(const std::filesystem::path& admitted,
                                                             Access access) const;

  PathPolicy(std::vector<std::filesystem::path> read_roots, std::vector<std::filesystem::path> write_roots,
             std::filesystem::path workspace);

  std::vector<std::filesystem::path> read_roots_;
  std::vector<std::filesystem::path> write_roots_;
  std::filesystem::path workspace_;
};

// Paths as text; bytes that are not UTF-8 become U+FFFD.
using path_safety::display_path;
std::vector<std::string> display_paths(const std::vector<std::filesystem::path>& paths);

// "." dropped, ".." removing the component before it (never climbing above the
// root or the start of a relative path), without touching the file system.
std::filesystem::path lexically_normalize(const std::filesystem::path& path);

// The canonical path, where a missing tail of names is kept as written after
// the canonical form of its deepest existing ancestor.
PolicyResult<std::filesystem::path> canonicalize_allowing_missing(const std::filesystem::path& path);

// True for a folder that must not be offered as a root: the file-system root, a
// folder directly below it, the home folder or an ancestor of it.
bool is_too_broad_directory(const std::filesystem::path& folder, std::optional<std::filesystem::path> home);

// The folders the local media readers may read: the application data folder's
// attachments and generated folders (when that folder is known), the snapshots
// folder in the temporary folder, and, for a non-blank project folder, its
// snapshots folder and the project folder itself. Neither checked nor
// canonicalised; the path policy drops those that do not exist.
std::vector<std::filesystem::path> thumbnail_read_roots(std::optional<std::filesystem::path> app_data_dir,
                                                        std::optional<std::string_view> project_folder);

// `system_root` in the canonical form copy destinations are compared with
// (as written where it cannot be resolved).
std::filesystem::path copy_system_tree(const std::filesystem::path& system_root);

// The canonical copy destination when it lies inside a ".corvi-files" folder
// (not the folder itself), crosses no link, and is outside `system_root`, whose
// settings, Skills and memory the agent must not overwrite.
PolicyResult<std::filesystem::path> resolve_copy_destination(const std::filesystem::path& destination,
                                                             const std::filesystem::path& system_root);

}  // namespace core_tools_policy
