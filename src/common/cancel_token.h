#pragma once
// A shared cancellation flag that wakes every waiter once. Copies share one
// state; the flag goes from clear to set once and stays set.

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

class CancelToken {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  // A fresh token, not cancelled.
  CancelToken();
  // Copies share the state; with no move operations declared, a "moved" token
  // is copied too, so no token is ever left without a state.
  CancelToken(const CancelToken&) = default;
  CancelToken& operator=(const CancelToken&) = default;

  // A new token cancelled whenever this one is (at once when it already is);
  // cancelling the child leaves this token untouched. For work that must stop
  // with its caller and may also be stopped on its own.
  CancelToken child() const;

  // Sets the flag and wakes every waiter. True for the one call that set it.
  bool cancel() const;

  // The flag, read without waiting.
  bool is_cancelled() const noexcept;

  // Blocks until the token is cancelled.
  void wait() const;
  // Blocks until the token is cancelled or `deadline` passes; true when cancelled.
  bool wait_until(time_point deadline) const;
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
    return wait_until(std::chrono::steady_clock::now() +
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
  }

  // For waits on other conditions that must also end on cancel:
  // std::condition_variable_any::wait(lock, token.stop_token(), predicate).
  std::stop_token stop_token() const noexcept;

  // Runs `action` once when the token is cancelled (at once, on this thread,
  // when it already is). Dropping the handle unregisters an action not yet run.
  class Subscription;
  [[nodiscard]] Subscription on_cancel(std::function<void()> action) const;

  // Two tokens are equal when they share one state.
  friend bool operator==(const CancelToken& a, const CancelToken& b) noexcept { return a.state_ == b.state_; }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class CancelToken::Subscription {
 public:
  Subscription(std::stop_token token, std::function<void()> action)
      : callback_(std::make_unique<std::stop_callback<std::function<void()>>>(std::move(token),
                                                                              std::move(action))) {}

 private:
  std::unique_ptr<std::stop_callback<std::function<void()>>> callback_;
};
