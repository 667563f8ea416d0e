#include "storage/store_lock.h"

namespace store_lock {

// Created on first use and never freed, so no operation outlives its lock.
PoisonableMutex& STORE_LOCK() {
  static auto* lock = new PoisonableMutex;
  return *lock;
}

PoisonableMutex& STORAGE_LOCK() {
  static auto* lock = new PoisonableMutex;
  return *lock;
}

PoisonableMutex& ATTACHMENT_CACHE_LOCK() {
  static auto* lock = new PoisonableMutex;
  return *lock;
}

}  // namespace store_lock
