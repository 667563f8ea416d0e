/*
 * Jobs wait in one queue, and threads are started only when the idle ones cannot cover it. post
 * adds a job and wakes or starts a thread; each thread loops in State::work until it has idled too
 * long or the pool stops with an empty queue. A leaving thread moves its own handle from `workers`
 * to `finished`, and the next post or the destructor joins it. One mutex guards this bookkeeping,
 * while jobs run and threads are joined with it released.
 */
#include "common/thread_pool.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/log.h"

using namespace std::chrono_literals;

struct ThreadPool::State {
  explicit State(Config config) : config(std::move(config)) {}

  void work();
  void run(std::move_only_function<void()>& job) const;
  // Threads that have exited, for joining outside the lock.
  std::vector<std::thread> take_finished() { return std::exchange(finished, {}); }

  const Config config;
  std::mutex mutex;
  std::condition_variable queued;  // a job arrived, or the pool is stopping
  std::condition_variable exited;  // a thread left `workers`
  std::deque<std::move_only_function<void()>> queue;
  std::map<std::thread::id, std::thread> workers;
  std::vector<std::thread> finished;  // exited threads not yet joined
  // Threads inside the timed wait, including those notified but not yet awake.
  std::size_t idle = 0;
  bool stopping = false;
};

namespace {

void join_all(std::vector<std::thread> threads) {
  for (auto& thread : threads)
    thread.join();
}

}  // namespace

ThreadPool::ThreadPool(Config config) : state_(std::make_unique<State>(std::move(config))) {}

ThreadPool::~ThreadPool() {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  state_->queued.notify_all();
  // Waits for workers to drain the queue and leave. The joins after it matter too: a thread that
  // has left `workers` may still be returning from work(), which uses this state.
  state_->exited.wait(lock, [&] { return state_->workers.empty(); });
  auto finished = state_->take_finished();
  lock.unlock();
  join_all(std::move(finished));
}

void ThreadPool::post(std::move_only_function<void()> job) {
  std::move_only_function<void()> dropped;  // destroyed after unlocking: it may own anything
  std::unique_lock lock(state_->mutex);
  auto finished = state_->take_finished();
  state_->queue.push_back(std::move(job));
  // The queue size already includes the new job. With one idle thread, a first post finds 1 <= 1
  // and notifies; a second before it wakes finds 2 > 1 and starts another thread.
  if (state_->queue.size() <= state_->idle) {
    state_->queued.notify_one();
  } else if (state_->workers.size() < state_->config.max_threads) {
    try {
      std::thread thread([state = state_.get()] { state->work(); });
      // The new thread blocks on the mutex held here, so it cannot look for its own entry before
      // it is stored.
      state_->workers.emplace(thread.get_id(), std::move(thread));
    } catch (const std::system_error& error) {
      logging::linef("{}: could not start a thread: {}", state_->config.name, error.what());
    }
  }
  // With no thread to run it, the job would wait forever.
  if (state_->workers.empty()) {
    dropped = std::move(state_->queue.back());
    state_->queue.pop_back();
    logging::linef("{}: no thread can run the job; it was dropped", state_->config.name);
  }
  lock.unlock();
  join_all(std::move(finished));
}

void ThreadPool::State::work() {
  // Linux refuses thread names longer than 15 bytes plus the terminator.
  pthread_setname_np(pthread_self(), config.name.substr(0, 15).c_str());
  std::unique_lock lock(mutex);
  for (;;) {
    if (!queue.empty()) {
      auto job = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      run(job);
      job = nullptr;  // the job's captures go before the lock is taken again
      lock.lock();
      continue;
    }
    // Tested only once the queue is empty, so stopping still runs the jobs already queued.
    if (stopping) break;
    ++idle;
    const bool woken = queued.wait_for(lock, config.idle_timeout, [&] { return stopping || !queue.empty(); });
    --idle;
    if (!woken) break;
  }
  // A thread cannot join itself: hand the handle to whoever takes the lock next.
  auto self = workers.extract(std::this_thread::get_id());
  finished.push_back(std::move(self.mapped()));
  exited.notify_all();
}

// Nothing may escape from here: an exception leaving a thread's function ends the program.
void ThreadPool::State::run(std::move_only_function<void()>& job) const {
  try {
    job();
  } catch (const std::exception& error) {
    logging::linef("{}: a job failed: {}", config.name, error.what());
  } catch (...) {
    logging::linef("{}: a job failed: unknown exception", config.name);
  }
}

ThreadPool& task_pool() {
  static auto* pool = new ThreadPool({.name = "corvi-task", .max_threads = 256, .idle_timeout = 10s});
  return *pool;
}

ThreadPool& blocking_pool() {
  static auto* pool = new ThreadPool({.name = "corvi-blocking", .max_threads = 512, .idle_timeout = 10s});
  return *pool;
}
