#pragma once
// An advisory lock that other processes on the profile see too (flock on a
// lock file), shared or exclusive, held until the lock goes. A lock file that
// cannot be opened (a read-only folder, a folder not made yet) gives a lock
// that holds nothing: nothing can change there either.

#include <filesystem>
#include <optional>

#include "common/unique_fd.h"

namespace process_lock {

enum class Mode { Shared, Exclusive };

class Lock {
 public:
  // Waits for the lock.
  static Lock hold(const std::filesystem::path& file, Mode mode);
  // The lock when no other holder keeps it from being taken now.
  static std::optional<Lock> try_hold(const std::filesystem::path& file, Mode mode);

 private:
  explicit Lock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;  // closing it lets the lock go
};

}  // namespace process_lock
