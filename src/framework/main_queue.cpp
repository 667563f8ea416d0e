#include "framework/main_queue.h"

#include <utility>

namespace framework {

void MainQueue::set_wake(std::function<void()> wake) {
  auto shared = std::make_shared<const std::function<void()>>(std::move(wake));
  bool waiting = false;
  {
    std::lock_guard lock(mutex_);
    wake_ = shared;
    waiting = !tasks_.empty();
  }
  // Tasks posted before there was a wake: no later post would wake for them.
  if (waiting && *shared) (*shared)();
}

bool MainQueue::post(std::function<void()> task) {
  std::shared_ptr<const std::function<void()>> wake;
  {
    std::unique_lock lock(mutex_);
    if (closed_) {
      lock.unlock();
      task = nullptr;  // its captures go now, outside the lock
      return false;
    }
    tasks_.push_back(std::move(task));
    if (tasks_.size() == 1) wake = wake_;
  }
  if (wake && *wake) (*wake)();
  return true;
}

void MainQueue::drain() {
  std::vector<std::function<void()>> batch = std::exchange(spare_, {});
  {
    std::lock_guard lock(mutex_);
    batch.swap(tasks_);
  }
  for (auto& task : batch)
    task();
  batch.clear();
  // A task may have drained the queue itself (a nested loop): keep the larger room.
  if (batch.capacity() > spare_.capacity()) spare_.swap(batch);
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
