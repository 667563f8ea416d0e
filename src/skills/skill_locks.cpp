/*
 * Keeps the set of Skill names in use: hold adds a name under the mutex or refuses, and the
 * returned Held erases it when destroyed.
 */
#include "skills/skill_locks.h"

#include <fmt/format.h>

namespace skill_locks {

Locks::Held::Held(Held&& other) noexcept : owner_(other.owner_), name_(std::move(other.name_)) {
  // The destructor skips a null owner, so a moved lock is released once.
  other.owner_ = nullptr;
}

Locks::Held::~Held() {
  if (owner_ == nullptr) return;
  const std::lock_guard lock(owner_->mutex_);
  owner_->busy_.erase(name_);
}

Result<Locks::Held> Locks::hold(std::string_view name) {
  const std::lock_guard lock(mutex_);
  if (!busy_.emplace(name).second)
    return failf("Skill {} is already being installed or removed; try again once that has finished.", name);
  return Held(this, std::string(name));
}

}  // namespace skill_locks
