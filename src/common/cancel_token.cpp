#include "common/cancel_token.h"

#include <condition_variable>
#include <mutex>
#include <optional>

namespace {

// Passes a parent's cancel on to a child. Holds the child's stop state, not
// the child, so the parent never keeps a child token alive.
struct ForwardCancel {
  std::stop_source child;
  void operator()() noexcept { child.request_stop(); }
};

}  // namespace

struct CancelToken::State {
  std::stop_source source;
  std::mutex mutex;
  std::condition_variable_any woken;
  // Registered with the parent while this state lives; declared last so it is
  // unregistered before anything else goes.
  std::optional<std::stop_callback<ForwardCancel>> parent_link;
};

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

CancelToken CancelToken::child() const {
  CancelToken child;
  child.state_->parent_link.emplace(stop_token(), ForwardCancel{child.state_->source});
  return child;
}

bool CancelToken::cancel() const {
  return state_->source.request_stop();
}

bool CancelToken::is_cancelled() const noexcept {
  return state_->source.stop_requested();
}

std::stop_token CancelToken::stop_token() const noexcept {
  return state_->source.get_token();
}

void CancelToken::wait() const {
  std::unique_lock lock(state_->mutex);
  state_->woken.wait(lock, stop_token(), [] { return false; });
}

bool CancelToken::wait_until(time_point deadline) const {
  std::unique_lock lock(state_->mutex);
  state_->woken.wait_until(lock, stop_token(), deadline, [] { return false; });
  return is_cancelled();
}

CancelToken::Subscription CancelToken::on_cancel(std::function<void()> action) const {
  return Subscription(stop_token(), std::move(action));
}
