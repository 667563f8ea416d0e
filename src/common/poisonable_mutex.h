#pragma once
// A mutex with the state it guards, poisoned for good when a holder leaves by
// an exception: what that holder did is then unknown, so every later holder
// is refused with the lock's own text until the application restarts. The
// exception itself goes on to the caller (the pools and the dispatcher catch
// it); a caller that must answer instead catches it around run().

#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/log.h"
#include "common/result.h"

// The text a poisoned lock answers unless its owner words it otherwise.
inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

// A lock that guards no data of its own but orders whole operations.
struct NoLockedState {};

template <class T = NoLockedState>
class PoisonableMutex {
 public:
  PoisonableMutex() : PoisonableMutex(kPoisonedLock) {}
  explicit PoisonableMutex(std::string_view poisoned_text, T state = T())
      : poisoned_text_(poisoned_text), state_(std::move(state)) {}
  PoisonableMutex(const PoisonableMutex&) = delete;
  PoisonableMutex& operator=(const PoisonableMutex&) = delete;

  // `work` (returning a Result or Status, and taking T& or nothing) under the
  // lock; a poisoned lock fails at once without running it.
  template <class Work>
  auto run(Work&& work) {
    std::lock_guard guard(mutex_);
    using R = decltype(call(work));
    if (poisoned_) return R(fail(std::string(poisoned_text_)));
    try {
      return call(work);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  // The same for work whose answer is no Result: a poisoned lock gives
  // `fallback()`, and an exception inside poisons it, is written to standard
  // error after the lock's text and gives `fallback()` too.
  template <class Work, class Fallback>
  auto run_or(Work&& work, Fallback&& fallback) noexcept {
    std::lock_guard guard(mutex_);
    if (!poisoned_) {
      try {
        return call(work);
      } catch (const std::exception& error) {
        logging::linef("{}: {}", poisoned_text_, error.what());
      } catch (...) {
        logging::linef("{}: unknown exception", poisoned_text_);
      }
      poisoned_ = true;
    }
    return fallback();
  }

  bool poisoned() const {
    std::lock_guard guard(mutex_);
    return poisoned_;
  }

 private:
  template <class Work>
  auto call(Work& work) {
    if constexpr (std::is_invocable_v<Work&, T&>) {
      return work(state_);
    } else {
      return work();
    }
  }

  mutable std::mutex mutex_;
  std::string poisoned_text_;
  bool poisoned_ = false;
  T state_;
};
