#pragma once
// Consecutive answer pieces of one message, joined before they reach the
// page. A fast model writes a piece per token; handing each to the page on
// its own leaves the window behind the stream. The first piece of a run goes
// on at once; the pieces that follow within the interval are joined into one
// and go on when the interval has passed, when the joined text reaches its
// bound, or at once before any other event (a turn's end, another message's
// piece), so order is kept and nothing is held back past the next event.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/json_policy.h"

namespace delta_coalescer {

using Duration = std::chrono::steady_clock::duration;
using Instant = std::chrono::steady_clock::time_point;

struct Config {
  Duration interval = std::chrono::milliseconds(50);  // at most one piece of a message per interval
  std::size_t max_bytes = std::size_t{256} << 10;     // a joined piece this long goes on at once
};

// Works on the sidecar's events before the session host numbers them. Not
// synchronised: one reader thread owns it.
class DeltaCoalescer {
 public:
  explicit DeltaCoalescer(Config config) : config_(config) {}

  // Takes the next event read at `now`: gives the events to hand on now, in order.
  std::vector<Json> take(Json event, Instant now);
  // When the held piece is due; none while nothing is held.
  std::optional<Instant> deadline() const;
  // The held piece, whatever its time, as at `now`.
  std::optional<Json> release(Instant now);

 private:
  const Config config_;
  std::optional<Json> held_;
  std::size_t held_bytes_ = 0;
  Instant held_until_{};
  // The message of the last piece handed on and when, while pieces of it come in a row.
  std::optional<std::string> last_key_;
  Instant last_sent_{};
};

}  // namespace delta_coalescer
