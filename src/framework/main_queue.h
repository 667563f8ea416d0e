#pragma once
// The event-loop thread's queue of tasks posted from any thread.

#include <deque>
#include <functional>
#include <mutex>

namespace framework {

// Tasks for the event-loop thread, run in the order posted. Once closed,
// posted tasks are destroyed at once without running, so whoever waits on
// their result learns that the loop has ended instead of waiting for ever.
class MainQueue {
 public:
  void set_wake(std::function<void()> wake);
  // False (and the task destroyed) when the queue is closed.
  bool post(std::function<void()> task);
  // Runs the tasks queued so far; on the event-loop thread.
  void drain();
  void close();
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  std::function<void()> wake_;
  bool closed_ = false;
};

}  // namespace framework
