#pragma once
// Time limits without a thread each: one timer thread of the process cancels
// tokens at their time. An Alarm is one armed limit on one token; it can be
// moved to a later or earlier time, disarmed, and asked whether it fired.
//
//   deadline::Alarm alarm(token);
//   alarm.set(deadline_after(limits.open));  // token cancelled then, unless...
//   alarm.disarm();                          // ...the wait ended first
//
// A set, disarm or destruction and the firing are ordered: once disarm()
// returns, the alarm does not fire for the time it had. The token is
// cancelled on the timer thread, so its cancel actions must be short and must
// not set or disarm the alarm that fires.

#include <chrono>
#include <memory>

#include "common/cancel_token.h"

namespace deadline {

using Clock = std::chrono::steady_clock;

class Alarm {
 public:
  // Disarmed; `target` is cancelled when a time set on it passes.
  explicit Alarm(CancelToken target);
  // Disarms.
  ~Alarm();
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;

  // Arms the alarm for `at`, replacing any earlier time; a time already past
  // fires at once (on the timer thread). Nothing happens once it has fired.
  void set(Clock::time_point at);
  void disarm();
  // True once the alarm has cancelled its token.
  bool fired() const;

  struct Entry;

 private:
  std::shared_ptr<Entry> entry_;
};

}  // namespace deadline
