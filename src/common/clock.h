#pragma once
// A monotonic clock that tests can drive by hand, for time windows that the
// product measures in minutes.

#include <atomic>
#include <chrono>

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual time_point now() const = 0;

  // The process's real monotonic clock.
  static const Clock& steady();
};

// A clock that moves only when told to.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(time_point start = time_point{} + std::chrono::hours(1)) : now_(start) {}
  time_point now() const override { return now_.load(); }
  void advance(duration by) { now_.store(now_.load() + by); }

 private:
  std::atomic<time_point> now_;
};
