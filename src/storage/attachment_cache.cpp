/*
 * Measures the attachment cache and empties it except for the folders whose ids the caller wants
 * kept. The cache root holds one folder per attachment id. stats and clear_cache run their work
 * through the same attachment_cache lock; scan and clear take no lock themselves. Measuring passes
 * over symbolic links, while clearing refuses them and checks everything it is about to remove
 * before the first removal.
 */
#include "storage/attachment_cache.h"

#include <algorithm>
#include <vector>

#include "common/text.h"
#include "files/path_safety.h"
#include "storage/store_lock.h"

namespace attachment_cache {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLinkRefused = "refusing a symbolic link in the attachment cache";

// Does not follow a link, so a link is seen as one and never as its target.
Result<fs::file_status> entry_status(const fs::path& path) {
  std::error_code ec;
  fs::file_status status = fs::symlink_status(path, ec);
  if (ec) return fail(ec.message());
  return status;
}

// The entries of a folder, in listing order.
Result<std::vector<fs::path>> list(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(ec.message());
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    entries.push_back(it->path());
  }
  // A failed increment also ends the loop, so this keeps a partial listing from passing as whole.
  if (ec) return fail(ec.message());
  return entries;
}

}  // namespace

Json CacheStats::to_json() const {
  return Json{{"sizeBytes", size_bytes}, {"fileCount", file_count}};
}

Result<bool> directory_exists(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  // Tested before ec, since a missing path can set ec as well and is an answer here, not a
  // failure.
  if (status.type() == fs::file_type::not_found) return false;
  if (ec) return fail(ec.message());
  if (status.type() != fs::file_type::directory) return fail("refusing an unsafe attachment cache directory");
  return true;
}

// Adds to `stats` without resetting it, which lets the recursion sum up: a 10-byte file beside a
// subfolder with a 5-byte one gives 15 bytes in 2 files. After a failure the sums are partial.
Status scan(const fs::path& folder, CacheStats& stats, bool refuse_links) {
  CORVI_TRY(entries, list(folder));
  for (const fs::path& entry : entries) {
    CORVI_TRY(status, entry_status(entry));
    switch (status.type()) {
      case fs::file_type::directory:
        CORVI_TRY_STATUS(scan(entry, stats, refuse_links));
        break;
      case fs::file_type::regular: {
        std::error_code ec;
        const std::uintmax_t size = fs::file_size(entry, ec);
        if (ec) return fail(ec.message());
        stats.size_bytes += size;
        stats.file_count += 1;
        break;
      }
      case fs::file_type::symlink:
        if (refuse_links) return fail(std::string(kLinkRefused));
        break;
      default:
        break;
    }
  }
  return {};
}

// Works in two passes, so a link, a bad name or an unreadable folder fails the call while the
// cache is still whole.
Status clear(const fs::path& root, std::span<const std::string> keep_ids) {
  for (const std::string& id : keep_ids)
    CORVI_TRY_STATUS(path_safety::validated_path_segment(id, "Attachment id"));
  CORVI_TRY(exists, directory_exists(root));
  if (!exists) return {};
  CORVI_TRY(entries, list(root));
  std::vector<fs::path> removals;
  for (const fs::path& entry : entries) {
    CORVI_TRY(status, entry_status(entry));
    if (status.type() == fs::file_type::symlink) return fail(std::string(kLinkRefused));
    // Loose files directly in the root are neither removed nor refused.
    if (status.type() != fs::file_type::directory) continue;
    const std::string name = entry.filename().native();
    if (!text::is_valid_utf8(name)) return fail("invalid attachment id");
    CORVI_TRY_STATUS(path_safety::validated_path_segment(name, "Attachment id"));
    // Kept folders are not scanned, so a link inside one does not block the clearing.
    if (std::ranges::find(keep_ids, name) != keep_ids.end()) continue;
    CacheStats ignored;
    // Run for its refusal of links at any depth; the sums are thrown away.
    CORVI_TRY_STATUS(scan(entry, ignored, true));
    removals.push_back(entry);
  }
  for (const fs::path& folder : removals) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    // Folders removed before the failing one stay removed.
    if (ec) return fail(ec.message());
  }
  return {};
}

Result<CacheStats> stats(store_lock::Locks& locks, const fs::path& root) {
  return locks.attachment_cache.run([&]() -> Result<CacheStats> {
    CacheStats stats;
    CORVI_TRY(exists, directory_exists(root));
    // Without a cache folder the answer is zero bytes and zero files.
    if (exists) CORVI_TRY_STATUS(scan(root, stats, false));
    return stats;
  });
}

Status clear_cache(store_lock::Locks& locks, const fs::path& root, std::span<const std::string> keep_ids) {
  return locks.attachment_cache.run([&]() -> Status { return clear(root, keep_ids); });
}

}  // namespace attachment_cache
