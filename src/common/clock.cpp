/*
 * Supplies the shared steady clock and computes the capped, doubling delay between restarts.
 */
#include "common/clock.h"

#include <algorithm>
#include <limits>

namespace {

class SteadyClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

const Clock& Clock::steady() {
  static const SteadyClock clock;
  return clock;
}

Clock::duration restart_backoff(std::uint32_t failures, Clock::duration base, Clock::duration most) {
  constexpr std::uint32_t kMaxExponent = 16;
  const std::uint32_t exponent = failures == 0 ? 0 : std::min(failures - 1, kMaxExponent);
  const Clock::duration::rep limit = std::numeric_limits<Clock::duration::rep>::max();
  // Comparing with the limit shifted right detects overflow before the left shift happens. With a
  // base of 1 s, 4 failures give exponent 3, so 8 s.
  const Clock::duration delay(base.count() > (limit >> exponent) ? limit : base.count() << exponent);
  return std::min(delay, most);
}
