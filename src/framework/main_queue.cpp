#include "framework/main_queue.h"

#include <utility>

namespace framework {

void MainQueue::set_wake(std::function<void()> wake) {
  auto shared = std::make_shared<const std::function<void()>>(std::move(wake));
  bool waiting = false;
  {
    std::lock_guard lock(mutex_);
    wake_ = shared;
    // Tasks posted before there was a wake: no later post would wake for them.
    waiting = !tasks_.empty() && !woken_;
    woken_ = woken_ || waiting;
  }
  if (waiting) (*shared)();
}

bool MainQueue::post(std::function<void()> task, Urgency urgency) {
  std::shared_ptr<const std::function<void()>> wake;
  {
    std::unique_lock lock(mutex_);
    if (closed_) {
      lock.unlock();
      task = nullptr;  // its captures go now, outside the lock
      return false;
    }
    tasks_.push_back(std::move(task));
    soon_ = soon_ || urgency == Urgency::Soon;
    // A loop due to drain by itself takes a Soon task then.
    if (wake_ && !woken_ && (urgency == Urgency::Now || !due_)) {
      woken_ = true;
      wake = wake_;
    }
  }
  if (wake) (*wake)();
  return true;
}

void MainQueue::drain() {
  std::vector<std::function<void()>> batch = std::exchange(spare_, {});
  {
    std::lock_guard lock(mutex_);
    batch.swap(tasks_);
    woken_ = false;
    // More may follow the Soon tasks of this batch: the loop looks again at
    // the end of the moment, and goes back to waiting for a wake once a
    // moment passed without one.
    due_ = std::exchange(soon_, false) ? std::optional(Clock::now() + kMoment) : std::nullopt;
  }
  for (auto& task : batch)
    task();
  batch.clear();
  // A task may have drained the queue itself (a nested loop): keep the larger room.
  if (batch.capacity() > spare_.capacity()) spare_.swap(batch);
}

std::optional<MainQueue::Clock::time_point> MainQueue::due() const {
  std::lock_guard lock(mutex_);
  return due_;
}

void MainQueue::close() {
  std::vector<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(tasks_);
  }
}

bool MainQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace framework
