#pragma once
// An application on the headless backend, running for the life of the object:
// build it from a Builder, call commands as a page of a window would, and read
// the window events and run events it produced.
//
//   test_support::HeadlessApp app(std::move(builder), context);
//   Result<Json> answer = app.invoke("main", "get_app_status");
//   app.wait_for_event("corvi-deep-link");
//   int code = app.stop();  // exit(0), then waits for the loop to end
//
// `forward` also sees every run event, as the application's own handler
// would (the shell's corvi_desktop_lib::on_run_event, say).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/channels.h"
#include "framework/app.h"
#include "framework/context.h"
#include "framework/headless/headless.h"

namespace test_support {

class HeadlessApp {
 public:
  // An upper bound, never a delay: a call on a machine busy with other
  // builds (a runtime start included) can take tens of seconds.
  static constexpr std::chrono::seconds kWait{60};

  using RunEventHandler = std::function<void(const framework::AppHandle&, const framework::RunEvent&)>;

  HeadlessApp(framework::Builder builder, framework::Context context, RunEventHandler forward = {}) {
    auto built = builder.build(std::move(context), framework::BackendKind::Headless);
    if (!built) {
      build_error_ = built.error();
      return;
    }
    app_.emplace(std::move(*built));
    controls().on_event([this](const framework::EmittedEvent& event) {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
      changed_.notify_all();
    });
    runner_ = std::thread([this, forward = std::move(forward)] {
      const int code = app_->run([&](const framework::AppHandle& handle, const framework::RunEvent& event) {
        if (forward) forward(handle, event);
        std::lock_guard lock(mutex_);
        run_events_.push_back(event.kind);
        changed_.notify_all();
      });
      std::lock_guard lock(mutex_);
      exit_code_ = code;
      changed_.notify_all();
    });
    // Running: the Ready event has been handled.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kWait, [&] { return !run_events_.empty() || exit_code_; });
  }

  ~HeadlessApp() { stop(); }
  HeadlessApp(const HeadlessApp&) = delete;
  HeadlessApp& operator=(const HeadlessApp&) = delete;

  // Empty when the application was built.
  const std::string& build_error() const { return build_error_; }
  bool built() const { return app_.has_value(); }

  framework::AppHandle handle() const { return app_->handle(); }
  framework::headless::Controls& controls() const {
    return *framework::headless::Controls::of(app_->handle());
  }

  // One call as a page of `window` makes it; waits for the answer.
  Result<Json> invoke(const std::string& window, const std::string& name, Json args = Json::object()) {
    auto [sender, receiver] = oneshot::channel<Result<Json>>();
    auto shared = std::make_shared<oneshot::Sender<Result<Json>>>(std::move(sender));
    handle().invoke(window, name, std::move(args),
                    [shared](Result<Json> answer) { shared->send(std::move(answer)); });
    if (receiver.wait_until(std::chrono::steady_clock::now() + kWait) != WaitStatus::Ready)
      return fail("no answer within the test's wait");
    return *receiver.recv();
  }

  std::vector<framework::EmittedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // The first event named `name` (emitted so far or within the wait).
  std::optional<framework::EmittedEvent> wait_for_event(const std::string& name) {
    std::unique_lock lock(mutex_);
    std::optional<framework::EmittedEvent> found;
    changed_.wait_for(lock, kWait, [&] {
      for (const auto& event : events_)
        if (event.event == name) found = event;
      return found.has_value();
    });
    return found;
  }

  std::vector<framework::RunEventKind> run_events() const {
    std::lock_guard lock(mutex_);
    return run_events_;
  }

  // The exit code once the loop ended within the wait, else nothing.
  std::optional<int> wait_for_exit() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kWait, [&] { return exit_code_.has_value(); });
    return exit_code_;
  }

  // Asks the application to exit with code 0 and waits for the loop to end;
  // the exit code it ended with.
  std::optional<int> stop() {
    if (!app_) return std::nullopt;
    if (runner_.joinable()) {
      handle().exit(0);
      runner_.join();
    }
    std::lock_guard lock(mutex_);
    return exit_code_;
  }

 private:
  std::optional<framework::App> app_;
  std::string build_error_;
  std::thread runner_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<framework::EmittedEvent> events_;
  std::vector<framework::RunEventKind> run_events_;
  std::optional<int> exit_code_;
};

}  // namespace test_support
