#pragma once
// The locks of the Skills on disk: one per installed Skill folder, held by
// whatever replaces or removes that folder (a catalogue install from before
// its download until it stands, a local install, a delete), so two such
// operations never work on one Skill at once while different Skills go side
// by side; and the lock that orders the writers of skill-state.json.

#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "common/result.h"

namespace skill_locks {

class Locks {
 public:
  // A Skill folder's lock, released when this goes.
  class Held {
   public:
    Held(Held&& other) noexcept;
    Held& operator=(Held&&) = delete;
    ~Held();

   private:
    friend class Locks;
    Held(Locks* owner, std::string name) : owner_(owner), name_(std::move(name)) {}
    Locks* owner_;
    std::string name_;
  };

  Locks() = default;
  Locks(const Locks&) = delete;
  Locks& operator=(const Locks&) = delete;

  // The lock of the installed Skill folder `name`; while another operation
  // holds it, a refusal that says so. Never waits: a second install of a
  // Skill that is still downloading is a repeat, not a queue.
  Result<Held> hold(std::string_view name);

  // Held around each read-change-write of skill-state.json.
  std::mutex& state_file() { return state_file_; }

 private:
  std::mutex mutex_;
  std::set<std::string, std::less<>> busy_;
  std::mutex state_file_;
};

}  // namespace skill_locks
