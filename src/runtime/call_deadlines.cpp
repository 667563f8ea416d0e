#include "runtime/call_deadlines.h"

#include <vector>

#include "common/thread_pool.h"

namespace call_deadlines {

std::shared_ptr<CallDeadlines> CallDeadlines::create() {
  return std::shared_ptr<CallDeadlines>(new CallDeadlines());
}

Key CallDeadlines::add(Instant at, std::move_only_function<void()> due) {
  const std::lock_guard lock(mutex_);
  const Key key{at, next_sequence_++};
  queue_.emplace(key, std::move(due));
  if (at < armed_at_) arm(at);
  return key;
}

void CallDeadlines::withdraw(const Key& key) {
  std::move_only_function<void()> dropped;  // dropped outside the lock
  const std::lock_guard lock(mutex_);
  if (const auto found = queue_.find(key); found != queue_.end()) {
    dropped = std::move(found->second);
    queue_.erase(found);
  }
}

void CallDeadlines::arm(Instant at) {
  armed_at_ = at;
  if (alarm_ && !alarm_->fired()) return alarm_->set(at);
  // A fired alarm is spent: a fresh one, on a fresh token. The old one's
  // callback has run (it is what let `fire` re-arm), so dropping it waits for nothing.
  fired_.reset();
  alarm_.reset();
  CancelToken token;
  fired_.emplace(token.on_cancel([weak = weak_from_this()] {
    // On the timer thread: hand over at once.
    blocking_pool().post([weak] {
      if (const auto self = weak.lock()) self->fire();
    });
  }));
  alarm_.emplace(token);
  alarm_->set(at);
}

void CallDeadlines::fire() {
  std::vector<std::move_only_function<void()>> due;
  {
    const std::lock_guard lock(mutex_);
    const Instant now = std::chrono::steady_clock::now();
    while (!queue_.empty() && queue_.begin()->first.first <= now) {
      due.push_back(std::move(queue_.begin()->second));
      queue_.erase(queue_.begin());
    }
    armed_at_ = Instant::max();
    if (!queue_.empty()) arm(queue_.begin()->first.first);
  }
  for (auto& step : due)
    step();
}

}  // namespace call_deadlines
