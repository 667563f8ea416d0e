/*
 * Keeps one answer per session and run and detects stale ones by number: invalidate raises an
 * entry's generation, and a stored value counts only while its own number still equals it.
 * entries_mutex_ is released before get takes the entry's slot_mutex and fetches, so an
 * invalidation can land in the middle of a fetch.
 */
#include "agent/project_cache.h"

#include <iterator>

namespace harness_project {

std::shared_ptr<ProjectCache::Entry> ProjectCache::entry(const std::string& session_id,
                                                         const std::string& run_id) {
  const std::lock_guard lock(entries_mutex_);
  // Not a hard cap: a use count of 1 means the map is the sole owner, so entries that a running
  // get still holds survive the sweep.
  if (entries_.size() >= config_.prune_at) {
    // Before the lookup, so an idle entry of this key goes as well.
    std::erase_if(entries_, [](const auto& item) { return item.second.use_count() == 1; });
  }
  auto& found = entries_[Key(session_id, run_id)];
  if (!found) found = std::make_shared<Entry>();
  return found;
}

Result<Json> ProjectCache::get(const std::string& session_id, const std::string& run_id, const Fetch& fetch) {
  const std::shared_ptr<Entry> held = entry(session_id, run_id);
  const std::lock_guard slot_lock(held->slot_mutex);
  for (std::size_t fetches = 0;;) {
    // Must be read before the fetch; read afterwards, it would hide an invalidation that arrived
    // meanwhile and store an old answer as current.
    const std::uint64_t generation = held->generation.load();
    if (held->slot && held->slot->first == generation) return held->slot->second;
    Result<Json> fetched = fetch();
    if (!fetched) return fetched;
    ++fetches;
    if (held->generation.load() == generation) {
      held->slot.emplace(generation, *fetched);
      return fetched;
    }
    // Invalidated while the fetch ran: ask again, within the bound.
    if (fetches >= config_.max_fetches) return fetched;
  }
}

void ProjectCache::invalidate(std::string_view session_id) {
  const std::lock_guard lock(entries_mutex_);
  for (auto& [key, held] : entries_) {
    if (key.first == session_id) held->generation.fetch_add(1);
  }
}

std::size_t ProjectCache::size() const {
  const std::lock_guard lock(entries_mutex_);
  return entries_.size();
}

}  // namespace harness_project
