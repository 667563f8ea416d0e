#include "files/project_path.h"

#include <algorithm>
#include <ranges>

#include "common/text.h"

namespace corvi_files {

Result<std::string> project_path(std::string_view text) {
  const auto refused = [] { return fail("Expected an absolute .aep or .aepx path without traversal"); };
  std::string path(text);
  std::ranges::replace(path, '\\', '/');
  if (path.starts_with("//?/UNC/")) {
    path.replace(0, 8, "//");
  } else if (path.starts_with("//?/")) {
    path.erase(0, 4);
  }
  // Only a leading slash makes a path absolute on this system: "C:/a.aep"
  // would land below the working folder.
  if (!path.starts_with('/')) return refused();
  if (path.find('\0') != std::string::npos) return refused();
  for (const auto part : std::views::split(std::string_view(path), '/')) {
    const std::string_view component(part.begin(), part.end());
    if (component == "." || component == "..") return refused();
  }
  const std::string lowered = text::lower(path);
  if (!lowered.ends_with(".aep") && !lowered.ends_with(".aepx")) return refused();
  return path;
}

}  // namespace corvi_files
