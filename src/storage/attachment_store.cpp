/*
 * Confines local paths to the attachment root and tests, reads, hashes or removes the copies they
 * name. resolve_attachment_path is the gate for every path given as text, and its answer has three
 * outcomes: a canonical path, none when there is nothing to act on, or a failure when the path is
 * refused. Callers differ in what they make of none: false, a dropped entry or a "not found"
 * failure. Removal goes on to work through directory descriptors instead of the resolved path.
 */
#include "storage/attachment_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/text.h"
#include "files/confined_open.h"
#include "files/path_safety.h"
#include "files/private_files.h"
#include "storage/storage_files.h"
#include "storage/workspace_paths.h"

namespace attachment_store {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNotFound = "attachment was not found in the Corvi attachments folder";

// Removes the regular file `inside` (canonical, strictly inside the root)
// beneath the root's descriptor with links refused, so a folder swapped for a
// link after the check fails the removal instead of leading it elsewhere; its
// folder goes too when left empty and is not the root. False when nothing was
// there.
Result<bool> remove_copy(const fs::path& root, const fs::path& inside) {
  std::error_code ec;
  // `inside` is canonical, so the root must be too, or a link in the root's own path would keep
  // the two from sharing a prefix.
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return fail(std::string(kNotFound));
  CORVI_TRY(relative, confined_open::relative_inside(canonical_root, inside));
  CORVI_TRY(root_fd, confined_open::open_root(canonical_root));
  CORVI_TRY(folder, confined_open::open_beneath(root_fd.get(), relative.parent_path(),
                                                {.flags = O_PATH | O_DIRECTORY}));
  const std::string name = relative.filename().native();
  struct stat info {};
  // The link itself is examined, not its target, so a link put in the file's place fails the
  // regular file test below.
  if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return failf("failed to delete attachment {}: {}", path_safety::display_path(inside), errno_text());
  }
  if (!S_ISREG(info.st_mode)) return fail("refusing to delete an attachment path that is not a file.");
  if (::unlinkat(folder.get(), name.c_str(), 0) != 0) {
    if (errno == ENOENT) return false;
    return failf("failed to delete attachment {}: {}", path_safety::display_path(inside), errno_text());
  }
  // Only an empty folder goes: anything else fails the removal, which is passed over.
  if (const fs::path parent = relative.parent_path(); !parent.empty()) {
    // For "a1/notes.txt" the parent is "a1": its own parent, the root, is opened and "a1" is
    // removed by name from there.
    if (auto above =
            confined_open::open_beneath(root_fd.get(), parent.parent_path(), {.flags = O_PATH | O_DIRECTORY}))
      ::unlinkat(above->get(), parent.filename().c_str(), AT_REMOVEDIR);
  }
  return true;
}

// Turns the none of a blank or absent path into a failure, for callers that cannot go on without a
// copy.
Result<fs::path> existing_copy(const fs::path& root, std::string_view local_path) {
  CORVI_TRY(resolved, resolve_attachment_path(root, local_path));
  if (!resolved) return fail(std::string(kNotFound));
  return std::move(*resolved);
}

}  // namespace

Result<fs::path> attachment_root(const framework::AppHandle& app) {
  CORVI_TRY(app_data, workspace_paths::app_data_dir(app));
  return root_in(app_data);
}

// attachment_import::import builds the same path itself, so the folder name has to change in both
// places.
fs::path root_in(const fs::path& app_data) {
  return app_data / "attachments";
}

Result<std::optional<fs::path>> resolve_attachment_path(const fs::path& root, std::string_view local_path) {
  const std::string_view trimmed = text::trim(local_path);
  if (trimmed.empty()) return std::optional<fs::path>();
  const fs::path path(trimmed);
  // Tested before the confinement, so that a missing copy is answered with none and only an
  // existing path can be refused as outside.
  if (!storage_files::metadata_readable(root) || !storage_files::metadata_readable(path))
    return std::optional<fs::path>();
  CORVI_TRY(canonical, path_safety::canonical_descendant(root, path, "attachment"));
  return std::optional<fs::path>(std::move(canonical));
}

Result<bool> local_copy_exists(const fs::path& root, std::string_view local_path) {
  CORVI_TRY(resolved, resolve_attachment_path(root, local_path));
  std::error_code ec;
  // A folder inside the store gives false, and so does a failing file test, since `ec` takes the
  // error; a refused path has already returned as a failure.
  return resolved && fs::is_regular_file(*resolved, ec);
}

Result<bool> delete_composer_attachment(const fs::path& root, std::string_view local_path) {
  CORVI_TRY(resolved, resolve_attachment_path(root, local_path));
  if (!resolved) return false;
  return remove_copy(root, *resolved);
}

std::vector<fs::path> resolve_attachment_paths(const fs::path& root,
                                               std::span<const std::string> local_paths) {
  std::vector<fs::path> resolved;
  for (const std::string& local_path : local_paths) {
    auto path = resolve_attachment_path(root, local_path);
    // The first test drops refused paths, the second those with nothing there. Duplicates stay.
    if (path && *path) resolved.push_back(std::move(**path));
  }
  return resolved;
}

std::optional<fs::path> find_matching_video_attachment(std::span<const fs::path> candidates,
                                                       std::string_view sha256_hex, std::uint64_t bytes) {
  for (const fs::path& candidate : candidates) {
    auto hash = private_files::hash_file_sha256(candidate);
    // The text comparison is exact, so an upper-case digest never matches. Candidates are hashed
    // in order only until one fits.
    if (hash && hash->hex == sha256_hex && hash->bytes == bytes) return candidate;
  }
  return std::nullopt;
}

Result<std::string> read_attachment_copy(const fs::path& root, std::string_view local_path) {
  CORVI_TRY(path, existing_copy(root, local_path));
  auto content = storage_files::read_whole_file(path);
  if (!content)
    return failf("failed to read attachment {}: {}", path_safety::display_path(path), content.error());
  return content;
}

Result<fs::path> locate_attachment_copy(const fs::path& root, std::string_view local_path) {
  return existing_copy(root, local_path);
}

}  // namespace attachment_store
