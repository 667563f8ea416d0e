#pragma once
// The shared state behind every AppHandle, and what a backend (GTK or
// headless) provides to it. Internal to the framework and its backends.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <typeindex>

#include "common/channels.h"
#include "common/wait_guard.h"
#include "framework/app.h"
#include "framework/context.h"
#include "framework/emitted_event.h"
#include "framework/main_queue.h"
#include "framework/services.h"
#include "framework/updater.h"

namespace framework {

// A window of either backend: what AppCore needs beyond the public interface.
class WindowBase : public Window {
 public:
  WindowBase(AppCore& core, WindowConfig config) : core_(core), config_(std::move(config)) {}

  const std::string& label() const override { return config_.label; }
  const WindowConfig& config() const { return config_; }
  Status emit(std::string_view event, const Json& payload) override;

  // Hands an event to the page's listeners; on the event-loop thread.
  virtual void deliver(std::string_view event, const std::string& payload_json) = 0;
  // Maximised ↔ normal, as a double click on a title bar does.
  virtual Status toggle_maximize() = 0;

 protected:
  // Runs `change` on the event-loop thread and waits for it; a closed window
  // answers "window `<label>` is closed".
  Status act(const std::function<void()>& change);
  // Reads on the event-loop thread, as act does.
  template <class T>
  Result<T> query(const std::function<T()>& read) const;

  AppCore& core_;
  WindowConfig config_;
  bool closed_ = false;  // on the event-loop thread only
};

// The event loop and windows of one backend.
class Backend {
 public:
  virtual ~Backend() = default;
  // On the building thread, before anything else: prepares the event loop
  // (the GTK backend adopts the calling thread, the headless one starts its
  // own) and registers the wake-up of the main queue.
  virtual Status start() = 0;
  virtual bool on_main_thread() const = 0;
  // True when the backend stands apart from the desktop (tests): no
  // single-instance socket, no system dialogs or shortcuts.
  virtual bool isolated() const = 0;
  // Runs the loop until quit(); AppCore::finish_loop() runs on the loop
  // thread before this returns.
  virtual void run() = 0;
  // Ends the loop soon; on the event-loop thread.
  virtual void quit() = 0;
  // Runs `task` on the event-loop thread once `due` has passed; on the
  // event-loop thread. Tasks still waiting when the loop ends are destroyed
  // without running.
  virtual void schedule(std::chrono::steady_clock::time_point due, std::function<void()> task) = 0;

  // On the event-loop thread.
  virtual Result<std::shared_ptr<WindowBase>> create_window(const WindowConfig& config) = 0;
  virtual void set_menu(const Menu& menu) = 0;

  virtual Dialogs& dialogs() = 0;
  virtual GlobalShortcuts& shortcuts() = 0;
  virtual Opener& opener() = 0;
};

// The callbacks and services the builder collected.
struct AppSetup {
  std::function<void(const AppHandle&, std::vector<std::string>, std::string)> single_instance;
  bool single_instance_enabled = false;
  bool deep_links = false;
  bool dialogs = false;
  bool global_shortcuts = false;
  bool opener = false;
  std::optional<UpdaterOptions> updater;
  std::function<Result<Menu>(const AppHandle&)> build_menu;
  std::function<void(const AppHandle&, std::string_view)> on_menu_event;
  std::function<Status(const AppHandle&)> setup;
  InvokeHandler invoke_handler;
  IpcBodyLimits ipc_body_limits;
  std::optional<std::vector<std::string>> args;  // the command line; this process's own when unset
};

class DeepLinkService;
class SingleInstance;

class AppCore : public std::enable_shared_from_this<AppCore> {
 public:
  AppCore(Context context, AppSetup setup);
  ~AppCore();

  const Context& context() const { return context_; }
  const AppSetup& setup() const { return setup_; }
  AppHandle handle() { return AppHandle(shared_from_this()); }
  void set_backend(std::unique_ptr<Backend> backend) { backend_ = std::move(backend); }
  Backend& backend() { return *backend_; }
  MainQueue& queue() { return queue_; }
  const Paths& paths() const;
  DeepLinkService& deep_links() { return *deep_links_; }

  // Runs `task` on the event-loop thread and waits for it: at once when
  // already there; "the event loop has ended" when it cannot run any more.
  template <class T>
  Result<T> on_main(std::function<Result<T>()> task);
  bool on_main_thread() const { return backend_ && backend_->on_main_thread(); }
  void run_on_main_thread(std::function<void()> task) { queue_.post(std::move(task)); }
  // As run_on_main_thread, once `delay` has passed; dropped if the loop ends
  // first.
  void run_on_main_thread_after(std::chrono::milliseconds delay, std::function<void()> task);

  // State registry.
  bool manage(std::type_index type, std::shared_ptr<void> state);
  std::shared_ptr<void> find_state(std::type_index type) const;

  // Windows.
  std::shared_ptr<Window> window(std::string_view label) const;
  std::vector<std::string> window_labels() const;
  Result<std::shared_ptr<Window>> create_window(const WindowConfig& config);
  // A window went away (the user closed it, or it was destroyed); on the
  // event-loop thread. Closing the last window, or one the context declares,
  // ends the application with code 0.
  void window_closed(const std::string& label);

  // Window events. An empty target means every window.
  Status emit(std::optional<std::string_view> target, std::string_view event, Json payload);
  void observe_events(std::function<void(const EmittedEvent&)> observer);
  std::uint64_t listen(const std::string& window, const std::string& event);
  void unlisten(const std::string& window, const std::string& event, std::uint64_t id);
  // A page was replaced (navigation or reload): its listeners are gone.
  void forget_listeners(const std::string& window);
  bool has_listener(const std::string& window, std::string_view event) const;

  // One call from a page: permission check, framework commands, then the
  // application's handler. Runs on the event-loop thread.
  void invoke(std::string window, std::string name, Json args, bool own_origin, Responder responder);

  // Menu clicks of items that are not the framework's own.
  void menu_clicked(std::string_view id);
  const std::optional<Menu>& menu() const { return menu_; }
  // Builds the menu again (its texts follow the interface language); on the
  // event-loop thread. A failed build keeps the menu as it was.
  void rebuild_menu();
  void reopen();

  // A second launch handed over its command line and working folder; on the
  // event-loop thread.
  void second_launch(std::vector<std::string> argv, std::string cwd);

  // Exit: any thread; the first request wins.
  void request_exit(int code);
  bool exit_requested() const { return exit_requested_.load(); }

  // Builder and App.
  Status build();
  int run(std::function<void(const AppHandle&, const RunEvent&)> on_event);
  // The loop has ended: the Exit event, then every window and the queue go.
  // On the event-loop thread; called once by the backend.
  void finish_loop();

 private:
  Context context_;
  AppSetup setup_;
  std::unique_ptr<Backend> backend_;
  MainQueue queue_;
  std::unique_ptr<Paths> paths_;
  std::unique_ptr<DeepLinkService> deep_links_;
  std::unique_ptr<SingleInstance> single_instance_;

  mutable std::mutex state_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> states_;

  mutable std::mutex windows_mutex_;
  std::map<std::string, std::shared_ptr<WindowBase>, std::less<>> windows_;

  using EventObservers = std::vector<std::function<void(const EmittedEvent&)>>;
  mutable std::mutex events_mutex_;
  // Replaced whole when one is added, so an event takes them without a copy.
  std::shared_ptr<const EventObservers> observers_;
  // window → event → listener ids
  std::map<std::string, std::map<std::string, std::set<std::uint64_t>, std::less<>>, std::less<>> listeners_;
  std::uint64_t next_listener_ = 1;

  std::optional<Menu> menu_;
  std::function<void(const AppHandle&, const RunEvent&)> on_event_;
  std::atomic<bool> exit_requested_{false};
  std::atomic<int> exit_code_{0};
  bool finished_ = false;
};

template <class T>
Result<T> AppCore::on_main(std::function<Result<T>()> task) {
  if (on_main_thread()) return task();
  // Another application's event loop must not wait for this one.
  wait_guard::check("AppCore::on_main");
  auto [sender, receiver] = oneshot::channel<Result<T>>();
  queue_.post([task = std::move(task), sender = std::make_shared<oneshot::Sender<Result<T>>>(
                                           std::move(sender))] { sender->send(task()); });
  auto result = receiver.recv();
  if (!result) return fail("the event loop has ended");
  return std::move(*result);
}

template <class T>
Result<T> WindowBase::query(const std::function<T()>& read) const {
  return core_.on_main<T>([&]() -> Result<T> {
    if (closed_) return failf("window `{}` is closed", label());
    return read();
  });
}

// The standard places of an application with this identifier.
std::unique_ptr<Paths> make_standard_paths(std::string identifier);

// Checks an event name: letters, digits, "-", "/", ":" and "_", not empty.
Status validate_event_name(std::string_view event);

}  // namespace framework
