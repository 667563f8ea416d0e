#pragma once
// The storage's locks, held in its state (`storage::State`). They guard no
// data but order whole operations on the database and the workspace files. An
// operation that ends by an exception leaves its lock poisoned: what it did on
// disk is unknown, so every later holder is refused until the application
// restarts.

#include "common/poisonable_mutex.h"

namespace store_lock {

using OperationLock = PoisonableMutex<>;

struct Locks {
  // Every operation on the conversation database, its backups and its marker.
  OperationLock store;
  // Every operation on the workspace index and session files; taken after
  // `store` when both are needed.
  OperationLock workspace;
  // The attachment import, the cache statistics and the clearing; never held
  // with either lock above.
  OperationLock attachment_cache;
};

}  // namespace store_lock
