#pragma once
// The event-loop thread's queue of tasks posted from any thread.

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace framework {

// Tasks for the event-loop thread, run in the order posted. Once closed,
// posted tasks are destroyed at once without running, so whoever waits on
// their result learns that the loop has ended instead of waiting for ever.
class MainQueue {
 public:
  // How the event-loop thread is woken: called, with no lock held, by the
  // post that finds the queue empty. Later posts find the loop already due
  // to drain and wake nothing.
  void set_wake(std::function<void()> wake);
  // False (and the task destroyed) when the queue is closed.
  bool post(std::function<void()> task);
  // Runs the tasks queued so far; on the event-loop thread.
  void drain();
  void close();
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::function<void()>> tasks_;
  // Shared, so a post takes it without copying the function.
  std::shared_ptr<const std::function<void()>> wake_;
  bool closed_ = false;
  // The room of the batch drained last, for the next one to be posted into:
  // a steady stream of posts allocates no queue storage. On the event-loop
  // thread only.
  std::vector<std::function<void()>> spare_;
};

}  // namespace framework
