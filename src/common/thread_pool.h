#pragma once
// A growable pool of threads: a job goes to an idle thread, or to a new one
// while the pool is below its cap, or waits in the queue. Threads left idle
// for the idle timeout exit, so a quiet program holds no threads.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

class ThreadPool {
 public:
  struct Config {
    std::string name;  // names the threads and the error lines of failed jobs
    std::size_t max_threads = 1;
    std::chrono::milliseconds idle_timeout{10'000};
  };

  explicit ThreadPool(Config config);
  // Lets the queued jobs finish, then joins every thread.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Runs `job` on a pool thread. A job that throws is reported on standard
  // error and the thread goes on. A job that can never run (no thread exists
  // and none can be started) is destroyed without running.
  void post(std::move_only_function<void()> job);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Asynchronous command bodies and their supervisors. They may block on network
// waits, so the cap is generous. Created on first use and never destroyed, so
// detached jobs may outlive the program's static objects.
ThreadPool& task_pool();

// File, database, image and process work; see run_blocking. Never destroyed.
ThreadPool& blocking_pool();
