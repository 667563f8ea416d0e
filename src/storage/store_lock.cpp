#include "storage/store_lock.h"

namespace store_lock {

// Created on first use and never freed, so no operation outlives its lock.
OperationLock& STORE_LOCK() {
  static auto* lock = new OperationLock;
  return *lock;
}

OperationLock& STORAGE_LOCK() {
  static auto* lock = new OperationLock;
  return *lock;
}

OperationLock& ATTACHMENT_CACHE_LOCK() {
  static auto* lock = new OperationLock;
  return *lock;
}

}  // namespace store_lock
