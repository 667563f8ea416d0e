#pragma once
// The attachment store as a whole: its size, and clearing every attachment
// the interface no longer references. Both walk the tree without following
// links, so a link never leads them out of the store.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "common/json_policy.h"
#include "common/result.h"
#include "storage/store_lock.h"

namespace attachment_cache {

struct CacheStats {
  std::uint64_t size_bytes = 0;
  std::uint64_t file_count = 0;

  Json to_json() const;
};

// True for a folder, false when nothing is there; a link or anything else is
// refused as "refusing an unsafe attachment cache directory".
Result<bool> directory_exists(const std::filesystem::path& path);

// Adds the regular files below `folder` to `stats`; links are passed over, or
// refused when `refuse_links` is set.
Status scan(const std::filesystem::path& folder, CacheStats& stats, bool refuse_links);

// Removes every attachment folder of the root whose name is not kept. The
// whole root is examined first: a link or an unsafe folder name anywhere
// fails the clearing with nothing removed.
Status clear(const std::filesystem::path& root, std::span<const std::string> keep_ids);

// The cache statistics and the clearing under the attachment cache lock.
Result<CacheStats> stats(store_lock::Locks& locks, const std::filesystem::path& root);
Status clear_cache(store_lock::Locks& locks, const std::filesystem::path& root,
                   std::span<const std::string> keep_ids);

}  // namespace attachment_cache
