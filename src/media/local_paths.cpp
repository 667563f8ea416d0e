/*
 * Compares paths by component, looks for symbolic links on the way up a path, and reads a bounded
 * amount from a descriptor. The comparisons work on spelling alone; only no_links_up_to and
 * read_up_to touch the file system.
 */
#include "media/local_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "common/result.h"
#include "common/text.h"

namespace fs = std::filesystem;

namespace local_paths {
namespace {

std::vector<fs::path> components(const fs::path& path) {
  std::vector<fs::path> parts;
  // A trailing slash yields an empty last component; dropping it makes /a/b/ equal to /a/b.
  for (const fs::path& part : path)
    if (!part.empty()) parts.push_back(part);
  return parts;
}

}  // namespace

std::expected<void, WalkRefusal> no_links_up_to(const fs::path& path, const fs::path& top) {
  for (fs::path current = path;;) {
    struct stat status {};
    // lstat looks at the link itself, where stat would follow it and never report one.
    if (::lstat(current.c_str(), &status) != 0) return std::unexpected(WalkRefusal{false, errno_text()});
    if (S_ISLNK(status.st_mode)) return std::unexpected(WalkRefusal{true, {}});
    // Tested after the link check, so top itself must not be a link either. With an empty top the
    // walk goes on until no parent is left.
    if (!top.empty() && same_components(current, top)) return {};
    fs::path parent = current.parent_path();
    if (parent == current || parent.empty()) return {};
    current = std::move(parent);
  }
}

bool has_dot_component(const fs::path& path) {
  return std::ranges::any_of(path, [](const fs::path& part) { return part == "." || part == ".."; });
}

bool same_components(const fs::path& a, const fs::path& b) {
  return components(a) == components(b);
}

bool starts_with_components(const fs::path& path, const fs::path& prefix) {
  const std::vector<fs::path> whole = components(path);
  const std::vector<fs::path> head = components(prefix);
  // The length test guards std::equal from running past the shorter path. Whole components are
  // compared, so /media/a is not a prefix of /media/ab.
  return head.size() <= whole.size() && std::equal(head.begin(), head.end(), whole.begin());
}

std::string lower_extension(const fs::path& path) {
  const std::string extension = path.extension().string();
  // Gives "png" for photo.PNG, and nothing for a file named just .svg, which counts as having no
  // extension.
  return extension.empty() ? std::string() : text::ascii_lower(std::string_view(extension).substr(1));
}

Result<std::string> read_up_to(int fd, std::size_t count) {
  std::string bytes;
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  while (bytes.size() < count) {
    const std::size_t start = bytes.size();
    bytes.resize(start + std::min(kChunk, count - start));
    const ssize_t got = ::read(fd, bytes.data() + start, bytes.size() - start);
    if (got < 0) {
      if (errno == EINTR) {
        // Drops the space just added, or its zero bytes would count as data read.
        bytes.resize(start);
        continue;
      }
      return fail(errno_text());
    }
    // A read may return less than asked, so the buffer is cut to what arrived and the loop
    // continues. Zero means end of file, and a result shorter than count is not an error.
    bytes.resize(start + static_cast<std::size_t>(got));
    if (got == 0) break;
  }
  return bytes;
}

}  // namespace local_paths
