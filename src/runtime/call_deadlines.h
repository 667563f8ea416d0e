#pragma once
// The deadlines of a manager's tool calls on one alarm of the kit's deadline
// service. The alarm stands at the earliest deadline and moves only for an
// earlier one; a withdrawn deadline just leaves the queue, so a call that ends
// in time costs the timer thread nothing unless its deadline was the first.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/cancel_token.h"
#include "common/deadline.h"

namespace call_deadlines {

using Instant = std::chrono::steady_clock::time_point;
using Key = std::pair<Instant, std::uint64_t>;

class CallDeadlines : public std::enable_shared_from_this<CallDeadlines> {
 public:
  static std::shared_ptr<CallDeadlines> create();

  // Runs `due` on the blocking pool once `at` has passed, unless withdrawn first.
  Key add(Instant at, std::move_only_function<void()> due);
  // Drops the deadline of `key`; one already due may still run.
  void withdraw(const Key& key);

 private:
  CallDeadlines() = default;
  // Arms a fresh alarm for `at`; the caller holds `mutex_`.
  void arm(Instant at);
  // On the blocking pool once the alarm fired: runs what is due, re-arms for the rest.
  void fire();

  std::mutex mutex_;
  std::map<Key, std::move_only_function<void()>> queue_;
  std::uint64_t next_sequence_ = 0;
  Instant armed_at_ = Instant::max();  // max: no alarm stands
  std::optional<deadline::Alarm> alarm_;
  std::optional<CancelToken::Subscription> fired_;
};

}  // namespace call_deadlines
