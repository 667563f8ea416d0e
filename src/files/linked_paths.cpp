/*
 * Walks a path upward from its last component and refuses at the first symbolic link it meets;
 * mkdir runs that walk before it creates anything.
 */
#include "files/linked_paths.h"

#include <cerrno>

#include <sys/stat.h>

#include "files/path_safety.h"

namespace fs = std::filesystem;

namespace corvi_files {

using path_safety::display_path;

std::string linked_path_refusal(const fs::path& component) {
  return fmt::format("Refusing linked path: {}", display_path(component));
}

Status reject_links(const fs::path& path) {
  CORVI_TRY_STATUS(with_context(path_safety::reject_nul(path), "Refusing path"));
  // For /a/b/c this tests /a/b/c, /a/b, /a and then /. A missing component does not end the walk,
  // because an ancestor may still be a link.
  for (fs::path current = path; !current.empty();) {
    struct stat status {};
    if (::lstat(current.c_str(), &status) == 0) {
      if (S_ISLNK(status.st_mode)) {
        return fail(linked_path_refusal(current));
      }
    } else if (errno != ENOENT) {
      return fail(errno_text());
    }
    fs::path parent = current.parent_path();
    // The root is its own parent, so without this the loop would never end.
    if (parent == current) break;  // the root
    current = std::move(parent);
  }
  return {};
}

Status mkdir(const fs::path& path) {
  CORVI_TRY_STATUS(reject_links(path));
  std::error_code error;
  fs::create_directories(path, error);
  if (error) return fail(error.message());
  return {};
}

}  // namespace corvi_files
