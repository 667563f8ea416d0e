#pragma once
// Work handed to a pool thread, with a handle for its result. The closure owns
// everything it uses: it may outlive its caller, since dropping the handle
// does not stop it (it runs to its end and its result is discarded).

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/cancel_token.h"
#include "common/channels.h"
#include "common/result.h"
#include "common/thread_pool.h"
#include "common/wait_guard.h"

namespace blocking_detail {

// "background task failed: " and the cause.
std::string task_failure(std::string_view cause);
// The text of the exception being handled: its what(), or "unknown exception".
std::string current_exception_text();
// The failure of a task that was destroyed before it ran.
std::string dropped_task_failure();

template <class R>
struct ResultValue;
template <class T>
struct ResultValue<Result<T>> {
  using type = T;
};

}  // namespace blocking_detail

// The result of a task running on a pool. Move-only.
template <class T>
class Pending {
 public:
  explicit Pending(oneshot::Receiver<Result<T>> receiver) : receiver_(std::move(receiver)) {}

  // Blocks for the task's result. Call once.
  Result<T> get() {
    wait_guard::check("Pending::get");
    auto result = receiver_.recv();
    if (!result) return fail(blocking_detail::dropped_task_failure());
    return std::move(*result);
  }

  // Ready once get() will not block; TimedOut or Cancelled otherwise.
  WaitStatus wait_until(std::chrono::steady_clock::time_point deadline, const CancelToken* cancel = nullptr) {
    const auto status = receiver_.wait_until(deadline, cancel);
    return status == WaitStatus::Closed ? WaitStatus::Ready : status;
  }

 private:
  oneshot::Receiver<Result<T>> receiver_;
};

// Runs `task` (a closure returning Result<T>) on `pool`. Its result comes
// through unchanged; an exception from it, or its being dropped unrun, gives
// the error "background task failed: " and the cause.
template <class F>
auto run_on(ThreadPool& pool, F task) {
  using T = typename blocking_detail::ResultValue<std::invoke_result_t<F&>>::type;
  auto [sender, receiver] = oneshot::channel<Result<T>>();
  pool.post([task = std::move(task), sender = std::move(sender)]() mutable {
    try {
      sender.send(task());
    } catch (...) {
      sender.send(fail(blocking_detail::task_failure(blocking_detail::current_exception_text())));
    }
  });
  return Pending<T>(std::move(receiver));
}

// File, database, image and process work, on blocking_pool().
template <class F>
auto run_blocking(F task) {
  return run_on(blocking_pool(), std::move(task));
}

// Asynchronous command bodies and supervisors, on task_pool().
template <class F>
auto spawn_task(F task) {
  return run_on(task_pool(), std::move(task));
}

// The one exception to "a pool job never waits on another": a wait that is
// bounded and may be given up. Runs `task` on blocking_pool() and waits until
// it ends, `deadline` passes or `cancel` fires; in the last two cases gives
// none and leaves the task behind (it runs to its end and its result is
// dropped, so it must own everything it uses, and should watch a token of
// its own to end early). Never on the event-loop thread.
template <class F>
auto run_abandonable(F task, std::chrono::steady_clock::time_point deadline,
                     const CancelToken* cancel = nullptr) {
  auto pending = run_blocking(std::move(task));
  using R = decltype(pending.get());
  if (pending.wait_until(deadline, cancel) != WaitStatus::Ready) return std::optional<R>();
  return std::optional<R>(pending.get());
}
