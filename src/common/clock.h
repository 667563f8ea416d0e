#pragma once
// A monotonic clock that tests can drive by hand, for time windows that the
// product measures in minutes.

#include <atomic>
#include <chrono>
#include <cstdint>

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual time_point now() const = 0;

  // The process's real monotonic clock.
  static const Clock& steady();
};

// The moment `timeout` from now on the steady clock, or the end of time when
// that lies beyond it; compared in the timeout's own unit, so even
// milliseconds::max() cannot overflow.
template <class Rep, class Period>
std::chrono::steady_clock::time_point deadline_after(std::chrono::duration<Rep, Period> timeout) {
  using time_point = std::chrono::steady_clock::time_point;
  const auto now = std::chrono::steady_clock::now();
  const auto left = std::chrono::floor<std::chrono::duration<Rep, Period>>(time_point::max() - now);
  return timeout >= left ? time_point::max() : now + timeout;
}

// The wait before restarting after `failures` consecutive failures: `base`
// doubled for each failure after the first (the exponent stops at 16),
// saturating instead of overflowing, and at most `most`.
Clock::duration restart_backoff(std::uint32_t failures, Clock::duration base, Clock::duration most);

// A clock that moves only when told to.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(time_point start = time_point{} + std::chrono::hours(1)) : now_(start) {}
  time_point now() const override { return now_.load(); }
  void advance(duration by) { now_.store(now_.load() + by); }

 private:
  std::atomic<time_point> now_;
};
