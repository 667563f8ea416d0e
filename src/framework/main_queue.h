#pragma once
// The event-loop thread's queue of tasks posted from any thread.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace framework {

// Tasks for the event-loop thread, run in the order posted. Once closed,
// posted tasks are destroyed at once without running, so whoever waits on
// their result learns that the loop has ended instead of waiting for ever.
class MainQueue {
 public:
  using Clock = std::chrono::steady_clock;

  // How soon a task must run. Now wakes the loop unless it is already woken.
  // Soon may wait for the end of the moment after a drain that ran Soon tasks
  // (kMoment), when the loop drains again by itself: a stream of window
  // events then wakes the loop about once a moment instead of once an event,
  // and a wake costs the posting thread a system call.
  enum class Urgency { Now, Soon };
  static constexpr std::chrono::milliseconds kMoment{1};

  // How the event-loop thread is woken: called with no lock held, at most
  // once until the next drain.
  void set_wake(std::function<void()> wake);
  // False (and the task destroyed) when the queue is closed.
  bool post(std::function<void()> task, Urgency urgency = Urgency::Now);
  // Runs the tasks queued so far; on the event-loop thread.
  void drain();
  // When the loop must drain again without a wake (the end of the moment);
  // nothing when only a wake brings it. Read on the event-loop thread after
  // a drain.
  std::optional<Clock::time_point> due() const;
  void close();
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::function<void()>> tasks_;
  // Shared, so a post takes it without copying the function.
  std::shared_ptr<const std::function<void()>> wake_;
  bool woken_ = false;  // since the last drain
  bool soon_ = false;   // a Soon task was posted since the last drain
  std::optional<Clock::time_point> due_;
  bool closed_ = false;
  // The room of the batch drained last, for the next one to be posted into:
  // a steady stream of posts allocates no queue storage. On the event-loop
  // thread only.
  std::vector<std::function<void()>> spare_;
};

}  // namespace framework
