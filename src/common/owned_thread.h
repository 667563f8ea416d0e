#pragma once
// A thread with an owner: named (the name shows in debuggers and `ps -L`),
// told to stop through its stop token, and joined when its owner lets it go,
// at the latest when the owner is destroyed, so it never outlives what it
// works on. A thread that must outlive its owner (one blocked in a read only
// the end of a process can wake) is a std::thread detached with a comment
// saying why.

#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "common/result.h"

namespace owned_thread_detail {
// Names the calling thread; the system keeps the first 15 bytes.
void name_this_thread(const std::string& name);
}  // namespace owned_thread_detail

class OwnedThread {
 public:
  // No thread.
  OwnedThread() = default;
  OwnedThread(OwnedThread&&) noexcept = default;
  OwnedThread& operator=(OwnedThread&& other) noexcept {
    if (this != &other) {
      stop_and_join();
      thread_ = std::move(other.thread_);
    }
    return *this;
  }
  ~OwnedThread() { stop_and_join(); }

  // Runs `body` (taking a std::stop_token, or nothing) on a new thread named
  // `name`; fails with "failed to spawn thread" when the system has no thread
  // to give.
  template <class Body>
  static Result<OwnedThread> start(std::string_view name, Body body) {
    OwnedThread owned;
    try {
      owned.thread_ =
          std::jthread([name = std::string(name), body = std::move(body)](std::stop_token stop) mutable {
            owned_thread_detail::name_this_thread(name);
            if constexpr (std::is_invocable_v<Body&, std::stop_token>) {
              body(std::move(stop));
            } else {
              body();
            }
          });
    } catch (const std::system_error&) {
      return fail("failed to spawn thread");
    }
    return owned;
  }

  bool running() const { return thread_.joinable(); }
  // Sets the thread's stop token; waits for nothing.
  void request_stop() { thread_.request_stop(); }

  // Sets the stop token and waits for the thread to end. Called on the thread
  // itself (its body let go of the last reference to its owner), it cannot
  // wait for itself: the thread is then let go and ends with its body.
  void stop_and_join() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // the body is running this very line; it ends by returning
    } else {
      thread_.join();
    }
  }

 private:
  std::jthread thread_;
};
