#include "common/deadline.h"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/owned_thread.h"

namespace deadline {

// One alarm's state. Its own mutex orders set, disarm and firing; the
// service's lock is taken inside it, never the other way round.
struct Alarm::Entry {
  explicit Entry(CancelToken target) : target(std::move(target)) {}

  std::mutex mutex;
  CancelToken target;
  Clock::time_point at = Clock::time_point::max();  // max: disarmed
  std::uint64_t sequence = 0;                       // with `at`, its key in the queue
  bool fired = false;
};

namespace {

using Key = std::pair<Clock::time_point, std::uint64_t>;
using Due = std::vector<std::pair<Key, std::shared_ptr<Alarm::Entry>>>;

// The timer thread and the queue of armed alarms, earliest first.
class Service {
 public:
  static Service& instance() {
    // Never freed: alarms are armed from pool threads that run until the
    // process ends, so the service must be there as long as they are.
    static Service* const service = new Service;
    return *service;
  }

  // Moves `entry` to `at` (max: out of the queue); the caller holds the entry's lock.
  void arm(const std::shared_ptr<Alarm::Entry>& entry, Clock::time_point at) {
    {
      const std::lock_guard lock(mutex_);
      if (entry->at != Clock::time_point::max()) queue_.erase(Key{entry->at, entry->sequence});
      entry->at = at;
      if (at != Clock::time_point::max()) {
        entry->sequence = next_sequence_++;
        queue_.emplace(Key{at, entry->sequence}, entry);
      }
    }
    changed_.notify_all();
  }

 private:
  Service() {
    try {
      // Must outlive every owner: the service is never freed (see instance()).
      std::thread([this] {
        owned_thread_detail::name_this_thread("corvi-deadline");
        run();
      }).detach();
    } catch (const std::system_error&) {
      // Without a timer thread no limit could ever pass.
      std::terminate();
    }
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (queue_.empty()) {
        changed_.wait(lock);
        continue;
      }
      const Clock::time_point now = Clock::now();
      // A copy: the entry may leave the queue while the wait has let go of the lock.
      const Clock::time_point first = queue_.begin()->first.first;
      if (now < first) {
        changed_.wait_until(lock, first);
        continue;
      }
      Due due;
      while (!queue_.empty() && queue_.begin()->first.first <= now) {
        auto node = queue_.extract(queue_.begin());
        due.emplace_back(node.key(), std::move(node.mapped()));
      }
      lock.unlock();
      fire(due);
      due.clear();
      lock.lock();
    }
  }

  // Cancels each token whose alarm still stands at the time it was queued for.
  static void fire(const Due& due) {
    for (const auto& [key, entry] : due) {
      const std::lock_guard lock(entry->mutex);
      if (entry->fired || entry->at != key.first || entry->sequence != key.second) continue;
      entry->fired = true;
      entry->at = Clock::time_point::max();
      entry->target.cancel();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<Key, std::shared_ptr<Alarm::Entry>> queue_;
  std::uint64_t next_sequence_ = 0;
};

}  // namespace

Alarm::Alarm(CancelToken target) : entry_(std::make_shared<Entry>(std::move(target))) {}

Alarm::~Alarm() {
  disarm();
}

void Alarm::set(Clock::time_point at) {
  const std::lock_guard lock(entry_->mutex);
  if (entry_->fired) return;
  Service::instance().arm(entry_, at);
}

void Alarm::disarm() {
  set(Clock::time_point::max());
}

bool Alarm::fired() const {
  const std::lock_guard lock(entry_->mutex);
  return entry_->fired;
}

}  // namespace deadline
