#pragma once
// Consecutive answer pieces of one message, joined before they reach the
// page, and the progress reports of a tool call or a subagent folded to the
// latest meanwhile. A fast model writes a piece per token and a busy call
// reports its progress as often; handing each to the page on its own leaves
// the window behind the stream. The first piece or report after a pause goes
// on at once; what follows within the interval is held (the pieces of the
// message joined into one, each call's and subagent's reports to its latest)
// and goes on when the interval has passed, when the joined text reaches its
// bound, when reports of too many calls are held, or at once before any other
// event (a turn's end, a call's end, another message's piece). So a call's
// reports never pass its end, the pieces keep their order and nothing is held
// back past the next event.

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
  std::size_t max_reports = 64;                       // reports of this many calls held go on at once
};

// The call or subagent a progress report ("client_tool.progress",
// "subagent.progress") is of, with its session, run and generation: two
// reports with the same key fold to the later. None for any other event.
std::optional<std::string> report_of(const Json& event);

// Works on the sidecar's events before the session host numbers them. Not
// synchronised: one reader thread owns it.
class DeltaCoalescer {
 public:
  explicit DeltaCoalescer(Config config) : config_(config) {}

  // Takes the next event read at `now`: gives the events to hand on now, in order.
  std::vector<Json> take(Json event, Instant now);
  // When what is held is due; none while nothing is held.
  std::optional<Instant> deadline() const;
  // Everything held, whatever its time, as at `now`, in the order it came.
  std::vector<Json> release(Instant now);

 private:
  struct Held {
    std::string key;  // the message of a run of pieces, or the call or subagent of a report
    Json event;
  };
  // Hands `event` on now with what is held before it, and opens the interval.
  std::vector<Json> hand_on(Json event, Instant now);

  const Config config_;
  std::vector<Held> held_;             // in the order each first came
  std::optional<std::size_t> pieces_;  // where in `held_` the joined pieces are
  std::size_t piece_bytes_ = 0;
  std::size_t reports_ = 0;  // reports in `held_`
  // The message of the last piece, while nothing but pieces and reports came since.
  std::optional<std::string> last_message_;
  Instant interval_end_{};  // pieces and reports that come before it are held
};

}  // namespace delta_coalescer
