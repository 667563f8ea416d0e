#include "framework/main_queue.h"

#include <utility>

namespace framework {

void MainQueue::set_wake(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

bool MainQueue::post(std::function<void()> task) {
  std::function<void()> wake;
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
  if (wake) wake();
  return true;
}

void MainQueue::drain() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(tasks_);
  }
  for (auto& task : batch)
    task();
}

void MainQueue::close() {
  std::deque<std::function<void()>> dropped;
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
