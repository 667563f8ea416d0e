#pragma once
// Channels between threads: a one-shot channel carries one value, a watch
// channel the latest of a changing value. Every wait can end on a deadline and
// on a CancelToken, which wakes it at once.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/cancel_token.h"
#include "common/wait_guard.h"

enum class WaitStatus { Ready, Closed, TimedOut, Cancelled };

// What a receive with a deadline got: the value exactly when `status` is Ready.
template <class T>
struct Received {
  WaitStatus status;
  std::optional<T> value;
};

namespace channel_detail {

using time_point = std::chrono::steady_clock::time_point;

// Waits until `check` gives Ready or Closed, the deadline passes or `cancel`
// fires. `check` runs under `lock`.
template <class Check>
WaitStatus wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& changed,
                      time_point deadline, const CancelToken* cancel, Check check) {
  // A deadline already passed only polls, which never blocks.
  if (deadline > std::chrono::steady_clock::now()) wait_guard::check("a channel wait");
  std::optional<WaitStatus> status;
  const auto done = [&] { return (status = check()).has_value(); };
  const bool ended = cancel ? changed.wait_until(lock, cancel->stop_token(), deadline, done)
                            : changed.wait_until(lock, deadline, done);
  if (ended) return *status;
  return cancel && cancel->is_cancelled() ? WaitStatus::Cancelled : WaitStatus::TimedOut;
}

}  // namespace channel_detail

namespace oneshot {

template <class T>
struct State {
  std::mutex mutex;
  std::condition_variable_any changed;
  std::optional<T> value;
  bool closed = false;  // a value was sent, or the sender was dropped

  void close(std::optional<T> sent) {
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      value = std::move(sent);
      closed = true;
    }
    changed.notify_all();
  }
};

// Sends one value. Dropping a sender that has not sent closes the channel.
template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<State<T>> state) : state_(std::move(state)) {}
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { drop(); }

  // Delivers `value`; later calls do nothing.
  void send(T value) {
    if (state_) std::exchange(state_, nullptr)->close(std::move(value));
  }

 private:
  void drop() {
    if (state_) std::exchange(state_, nullptr)->close(std::nullopt);
  }
  std::shared_ptr<State<T>> state_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<State<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;

  // Blocks until the channel closes; the value, or none when the sender was
  // dropped without sending (or the value was already taken).
  std::optional<T> recv() {
    wait_guard::check("a channel receive");
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->closed; });
    return std::exchange(state_->value, std::nullopt);
  }

  // The value when it has arrived and was not taken yet; never waits.
  std::optional<T> try_recv() {
    std::lock_guard lock(state_->mutex);
    return std::exchange(state_->value, std::nullopt);
  }

  // Ready when a value waits for recv(); Closed when none ever will.
  WaitStatus wait_until(channel_detail::time_point deadline, const CancelToken* cancel = nullptr) {
    std::unique_lock lock(state_->mutex);
    return wait_locked(lock, deadline, cancel);
  }

  // Waits as wait_until() does and takes the value when it is Ready.
  Received<T> recv_until(channel_detail::time_point deadline, const CancelToken* cancel = nullptr) {
    std::unique_lock lock(state_->mutex);
    const WaitStatus status = wait_locked(lock, deadline, cancel);
    if (status != WaitStatus::Ready) return {status, std::nullopt};
    return {status, std::exchange(state_->value, std::nullopt)};
  }

 private:
  WaitStatus wait_locked(std::unique_lock<std::mutex>& lock, channel_detail::time_point deadline,
                         const CancelToken* cancel) {
    return channel_detail::wait_until(lock, state_->changed, deadline, cancel,
                                      [&]() -> std::optional<WaitStatus> {
                                        if (state_->value) return WaitStatus::Ready;
                                        if (state_->closed) return WaitStatus::Closed;
                                        return std::nullopt;
                                      });
  }

  std::shared_ptr<State<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto state = std::make_shared<State<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace oneshot

namespace watch {

template <class T>
struct State {
  explicit State(T initial) : value(std::move(initial)) {}

  std::mutex mutex;
  std::condition_variable_any changed;
  T value;
  std::uint64_t version = 0;  // bumped by every send
  bool closed = false;        // every sender was dropped

  template <class Update>
  void update(Update apply) {
    {
      std::lock_guard lock(mutex);
      apply();
    }
    changed.notify_all();
  }
};

// Replaces the value. Copies share one channel, which closes when the last is dropped.
template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<State<T>> state)
      : state_(state), link_(std::make_shared<const Link>(std::move(state))) {}

  void send(T value) {
    state_->update([&] {
      state_->value = std::move(value);
      ++state_->version;
    });
  }

 private:
  // Shared by the copies of one sender; the last one to go closes the channel.
  struct Link {
    explicit Link(std::shared_ptr<State<T>> state) : state(std::move(state)) {}
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    ~Link() {
      state->update([&] { state->closed = true; });
    }
    std::shared_ptr<State<T>> state;
  };

  std::shared_ptr<State<T>> state_;
  std::shared_ptr<const Link> link_;
};

// Reads the latest value. Copies are independent readers of one channel.
template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<State<T>> state) : state_(std::move(state)) {}

  T get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  std::uint64_t version() const {
    std::lock_guard lock(state_->mutex);
    return state_->version;
  }

  // Ready once the version differs from `seen_version`; Closed when it cannot change any more.
  WaitStatus wait_changed(std::uint64_t seen_version, channel_detail::time_point deadline,
                          const CancelToken* cancel = nullptr) const {
    std::unique_lock lock(state_->mutex);
    return channel_detail::wait_until(lock, state_->changed, deadline, cancel,
                                      [&]() -> std::optional<WaitStatus> {
                                        if (state_->version != seen_version) return WaitStatus::Ready;
                                        if (state_->closed) return WaitStatus::Closed;
                                        return std::nullopt;
                                      });
  }

 private:
  std::shared_ptr<State<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
  auto state = std::make_shared<State<T>>(std::move(initial));
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace watch
