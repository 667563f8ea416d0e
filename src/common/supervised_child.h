#pragma once
// What every supervisor of a long-lived child shares: the phase it reports,
// and the count of failures in a row that sets the wait before the next
// start (doubling from a base up to a bound, back to the first step after a
// run that lasted). The runtime and harness supervisors keep their own
// spawning and reading, since one speaks JSON-RPC and the other plain lines.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace supervised_child {

using Duration = std::chrono::steady_clock::duration;

enum class Phase : std::uint8_t { Idle, Starting, Running, Backoff, Stopped };

// "idle", "starting", "running", "backoff", "stopped".
std::string_view phase_text(Phase phase);

struct RestartPolicy {
  Duration base_delay = std::chrono::milliseconds(500);  // after the first failure in a row
  Duration max_delay = std::chrono::seconds(30);
  Duration stable_run = std::chrono::seconds(30);  // a run this long starts the count afresh
};

// The failures in a row of one supervisor.
class RestartStreak {
 public:
  explicit RestartStreak(RestartPolicy policy) : policy_(policy) {}

  // A child ended after running `ran`, or failed to start (none): counts the
  // failure and gives the wait before the next start.
  Duration ended(std::optional<Duration> ran);
  std::uint32_t failures() const { return failures_; }

 private:
  RestartPolicy policy_;
  std::uint32_t failures_ = 0;
};

}  // namespace supervised_child
