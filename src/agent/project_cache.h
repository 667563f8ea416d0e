#pragma once
// The open project's information as the runtime last reported it, kept per
// harness session and run: the first tool of a run asks, later tools of the
// run reuse the answer, and a tool that may have changed the project makes
// every run of its session ask again.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json_policy.h"
#include "common/result.h"

namespace harness_project {

class ProjectCache {
 public:
  // Asks the runtime once; may be run more than once by one get.
  using Fetch = std::function<Result<Json>()>;

  struct Config {
    std::size_t prune_at = 128;  // idle entries are dropped once the map holds this many
    // Fetches of one get while invalidations keep arriving; the last one's
    // value is answered without being kept.
    std::size_t max_fetches = 3;
  };

  ProjectCache() : ProjectCache(Config{}) {}
  explicit ProjectCache(Config config) : config_(config) {}

  // The stored value of (session, run) while no invalidation came after it,
  // else a fresh fetch. One fetch per key runs at a time; other reads of the
  // key wait for it and take its value.
  Result<Json> get(const std::string& session_id, const std::string& run_id, const Fetch& fetch);
  // Makes every run of the session ask again; never waits for a fetch.
  void invalidate(std::string_view session_id);

  std::size_t size() const;

 private:
  struct Entry {
    std::atomic<std::uint64_t> generation{0};
    std::mutex slot_mutex;  // held for a whole fetch
    std::optional<std::pair<std::uint64_t, Json>> slot;
  };
  using Key = std::pair<std::string, std::string>;

  std::shared_ptr<Entry> entry(const std::string& session_id, const std::string& run_id);

  const Config config_;
  mutable std::mutex entries_mutex_;
  std::map<Key, std::shared_ptr<Entry>> entries_;
};

}  // namespace harness_project
