#pragma once
// The storage's process-wide locks. They guard no data but order whole
// operations on the database and the workspace files. An operation that ends
// by an exception leaves its lock poisoned: what it did on disk is unknown, so
// every later holder is refused until the application restarts.

#include <mutex>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/result.h"

namespace store_lock {

inline constexpr std::string_view kPoisoned = "poisoned lock: another task failed inside";

class PoisonableMutex {
 public:
  // `work` (returning a Result or Status) under the lock; a poisoned lock
  // fails at once without running it.
  template <class Work>
  std::invoke_result_t<Work> run(Work&& work) {
    std::lock_guard guard(mutex_);
    if (poisoned_) return fail(std::string(kPoisoned));
    try {
      return std::forward<Work>(work)();
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
};

// Every operation on the conversation database, its backups and its marker.
PoisonableMutex& STORE_LOCK();
// Every operation on the workspace index and session files; taken after
// STORE_LOCK when both are needed.
PoisonableMutex& STORAGE_LOCK();
// The attachment import, the cache statistics and the clearing; never held
// with either lock above.
PoisonableMutex& ATTACHMENT_CACHE_LOCK();

}  // namespace store_lock
