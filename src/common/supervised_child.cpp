#include "common/supervised_child.h"

#include <limits>

#include "common/clock.h"

namespace supervised_child {

std::string_view phase_text(Phase phase) {
  switch (phase) {
    case Phase::Idle:
      return "idle";
    case Phase::Starting:
      return "starting";
    case Phase::Running:
      return "running";
    case Phase::Backoff:
      return "backoff";
    case Phase::Stopped:
      return "stopped";
  }
  return "idle";
}

Duration RestartStreak::ended(std::optional<Duration> ran) {
  if (ran && *ran >= policy_.stable_run) {
    failures_ = 1;
  } else if (failures_ < std::numeric_limits<std::uint32_t>::max()) {
    ++failures_;
  }
  return restart_backoff(failures_, policy_.base_delay, policy_.max_delay);
}

}  // namespace supervised_child
