#include "storage/attachment_store.h"

#include "common/text.h"
#include "files/path_safety.h"
#include "files/private_files.h"
#include "storage/storage_files.h"
#include "storage/workspace_paths.h"

namespace attachment_store {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNotFound = "attachment was not found in the Corvi attachments folder";

// Removes the copy's attachment folder when it is empty; every failure is
// passed over, since the copy itself is gone.
void tidy_folder(const fs::path& root, const fs::path& removed) {
  std::error_code ec;
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return;
  const fs::path parent = removed.parent_path();
  if (parent == canonical_root || !path_safety::path_starts_with(parent, canonical_root)) return;
  if (fs::is_empty(parent, ec) && !ec) fs::remove(parent, ec);
}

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

fs::path root_in(const fs::path& app_data) {
  return app_data / "attachments";
}

Result<std::optional<fs::path>> resolve_attachment_path(const fs::path& root, std::string_view local_path) {
  const std::string_view trimmed = text::trim(local_path);
  if (trimmed.empty()) return std::optional<fs::path>();
  const fs::path path(trimmed);
  if (!storage_files::metadata_readable(root) || !storage_files::metadata_readable(path))
    return std::optional<fs::path>();
  CORVI_TRY(canonical, path_safety::canonical_descendant(root, path, "attachment"));
  return std::optional<fs::path>(std::move(canonical));
}

Result<bool> local_copy_exists(const fs::path& root, std::string_view local_path) {
  CORVI_TRY(resolved, resolve_attachment_path(root, local_path));
  std::error_code ec;
  return resolved && fs::is_regular_file(*resolved, ec);
}

Result<bool> delete_composer_attachment(const fs::path& root, std::string_view local_path) {
  CORVI_TRY(resolved, resolve_attachment_path(root, local_path));
  if (!resolved) return false;
  std::error_code ec;
  if (!fs::is_regular_file(*resolved, ec))
    return fail("refusing to delete an attachment path that is not a file.");
  if (!fs::remove(*resolved, ec)) {
    if (!ec || ec == std::errc::no_such_file_or_directory) return false;
    return failf("failed to delete attachment {}: {}", path_safety::display_path(*resolved), ec.message());
  }
  tidy_folder(root, *resolved);
  return true;
}

std::vector<fs::path> resolve_attachment_paths(const fs::path& root,
                                               std::span<const std::string> local_paths) {
  std::vector<fs::path> resolved;
  for (const std::string& local_path : local_paths) {
    auto path = resolve_attachment_path(root, local_path);
    if (path && *path) resolved.push_back(std::move(**path));
  }
  return resolved;
}

std::optional<fs::path> find_matching_video_attachment(std::span<const fs::path> candidates,
                                                       std::string_view sha256_hex, std::uint64_t bytes) {
  for (const fs::path& candidate : candidates) {
    auto hash = private_files::hash_file_sha256(candidate);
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
