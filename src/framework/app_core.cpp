/*
 * Ties an application's event loop, windows, page listeners and exit together, with one queue
 * carrying work from other threads onto the loop. build() settles whether this process may run,
 * starts the backend and opens the declared windows; run() then enters the loop, and finish_loop()
 * takes everything down when it ends. Observers see an event on the emitting thread, while pages
 * get it later from a queued task. States, windows and listeners sit behind separate mutexes,
 * which are released before observers, windows or the backend are called.
 */
#include "framework/app_core.h"

#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <tuple>

#include "common/log.h"
#include "common/wait_guard.h"
#include "framework/deep_links.h"
#include "framework/framework_commands.h"
#include "framework/single_instance.h"

namespace framework {

// The window's own label is the target, so no other window's page receives the event; observers in
// the core still see it.
Status WindowBase::emit(std::string_view event, const Json& payload) {
  return core_.emit(std::string_view(config_.label), event, payload);
}

// closed_ is read inside the task, on the loop thread, so it needs no lock. The captures by
// reference hold because on_main waits for the task.
Status WindowBase::act(const std::function<void()>& change) {
  CORVI_TRY_STATUS(core_.on_main<bool>([&]() -> Result<bool> {
    if (closed_) return failf("window `{}` is closed", label());
    change();
    return true;
  }));
  return {};
}

// Ranges are spelled out, so the locale has no say and bytes outside ASCII are refused:
// `tab:saved/2` passes, `tab saved` fails at the space.
Status validate_event_name(std::string_view event) {
  if (event.empty()) return fail("invalid event name: it is empty");
  for (char c : event) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         c == '-' || c == '/' || c == ':' || c == '_';
    if (!allowed)
      return failf("invalid event name `{}`: only letters, digits, \"-\", \"/\", \":\" and \"_\" are allowed",
                   event);
  }
  return {};
}

namespace {

// The program's own name comes first. An unreadable file gives an empty list, so callers check
// before dropping that first element.
std::vector<std::string> process_args() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  // Each argument ends in a NUL byte, so empty ones survive: `app\0\0--x\0` gives "app", "" and
  // "--x".
  while (std::getline(in, arg, '\0'))
    args.push_back(arg);
  return args;
}

// The error_code overload keeps a deleted working folder from throwing; the result is then an
// empty string.
std::string current_dir() {
  std::error_code error;
  const auto cwd = std::filesystem::current_path(error);
  return error ? std::string() : cwd.string();
}

}  // namespace

// paths_ reads context_, not the moved-from parameter, which works because context_ is declared,
// and so initialised, before it.
AppCore::AppCore(Context context, AppSetup setup)
    : context_(std::move(context)),
      setup_(std::move(setup)),
      paths_(make_standard_paths(context_.package.identifier)) {
  std::vector<std::string> args = setup_.args ? *setup_.args : process_args();
  if (!args.empty()) args.erase(args.begin());
  deep_links_ = std::make_unique<DeepLinkService>(scheme_urls(args, context_.deep_link.schemes));
}

AppCore::~AppCore() {
  // Tasks still queued capture this core: they go before anything they use.
  queue_.close();
  single_instance_.reset();
  // Left to declaration order, the backend would outlive the windows, states and listeners; here
  // it ends while those members still exist.
  backend_.reset();
}

const Paths& AppCore::paths() const {
  return *paths_;
}

// emplace leaves an existing entry alone: the first state of a type stays, and false tells a later
// caller that its own was not registered.
bool AppCore::manage(std::type_index type, std::shared_ptr<void> state) {
  std::lock_guard lock(state_mutex_);
  return states_.emplace(type, std::move(state)).second;
}

std::shared_ptr<void> AppCore::find_state(std::type_index type) const {
  std::lock_guard lock(state_mutex_);
  const auto found = states_.find(type);
  return found == states_.end() ? nullptr : found->second;
}

// The returned pointer shares ownership, so the window object outlives the lock even if it is
// closed meanwhile; the caller may then hold a closed window.
std::shared_ptr<Window> AppCore::window(std::string_view label) const {
  std::lock_guard lock(windows_mutex_);
  const auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : found->second;
}

std::vector<std::string> AppCore::window_labels() const {
  std::lock_guard lock(windows_mutex_);
  std::vector<std::string> labels;
  for (const auto& [label, window] : windows_)
    labels.push_back(label);
  return labels;
}

// The configuration is captured by value. Entries are added to windows_ only here, on the loop
// thread, so a label found free is still free when the new window is inserted.
Result<std::shared_ptr<Window>> AppCore::create_window(const WindowConfig& config) {
  return on_main<std::shared_ptr<Window>>([this, config]() -> Result<std::shared_ptr<Window>> {
    if (config.label.empty()) return fail("a window needs a label");
    {
      std::lock_guard lock(windows_mutex_);
      if (windows_.contains(config.label))
        return failf("a window labelled `{}` already exists", config.label);
    }
    // No lock is held here: the mutex is not recursive, and a backend that looked up a window
    // while creating one would block on itself.
    CORVI_TRY(created, backend_->create_window(config));
    std::lock_guard lock(windows_mutex_);
    windows_.emplace(config.label, created);
    return std::shared_ptr<Window>(created);
  });
}

void AppCore::window_closed(const std::string& label) {
  bool declared = false;
  for (const WindowConfig& config : context_.windows)
    declared = declared || config.label == label;
  bool none_left = false;
  {
    std::lock_guard lock(windows_mutex_);
    // A label already gone ends the call here. finish_loop() empties the map before destroying
    // windows, so closures reported from there request no further exit.
    if (windows_.erase(label) == 0) return;
    none_left = windows_.empty();
  }
  // Listeners are keyed by label; left behind, they would count for a later window of the same
  // name.
  forget_listeners(label);
  // The application lives as long as the window it opened with: there is no
  // dock on this platform to bring a closed application back from.
  if (declared || none_left) request_exit(0);
}

// Success means the event was accepted and posted, not that a page received it.
Status AppCore::emit(std::optional<std::string_view> target, std::string_view event, Json payload) {
  if (Status valid = validate_event_name(event); !valid) return valid;
  EmittedEvent emitted{target ? std::optional<std::string>(*target) : std::nullopt, std::string(event),
                       std::move(payload)};
  // Only the pointer is copied under the lock. Observers run after it is released, so one may emit
  // or add another observer without deadlock.
  std::shared_ptr<const EventObservers> observers;
  {
    std::lock_guard lock(events_mutex_);
    observers = observers_;
  }
  if (observers)
    for (const auto& observer : *observers)
      observer(emitted);
  // Receivers are chosen when this task runs, not when emit() was called: a window opened in
  // between is included, one closed in between is not.
  auto deliver = [this, emitted = std::move(emitted)] {
    std::vector<std::shared_ptr<WindowBase>> receivers;
    {
      std::lock_guard lock(windows_mutex_);
      for (const auto& [name, window] : windows_)
        if (!emitted.target || *emitted.target == name) receivers.push_back(window);
    }
    // Written here, once, and only when a page listens: most events reach none.
    std::optional<std::string> json;
    for (const auto& window : receivers) {
      if (!has_listener(window->label(), emitted.event)) continue;
      // The replace handler substitutes invalid UTF-8 in the payload; the default one would throw
      // on the loop thread.
      if (!json) json = emitted.payload.dump(-1, ' ', false, Json::error_handler_t::replace);
      window->deliver(emitted.event, *json);
    }
  };
  queue_.post(std::move(deliver), MainQueue::Urgency::Soon);
  return {};
}

// The list is copied, extended and swapped in, so an emit() already walking the old list is
// undisturbed and the new observer starts with the next event.
void AppCore::observe_events(std::function<void(const EmittedEvent&)> observer) {
  std::lock_guard lock(events_mutex_);
  auto observers = std::make_shared<EventObservers>(observers_ ? *observers_ : EventObservers{});
  observers->push_back(std::move(observer));
  observers_ = std::move(observers);
}

// One counter serves all windows and events, so an id is not handed out twice.
std::uint64_t AppCore::listen(const std::string& window, const std::string& event) {
  std::lock_guard lock(events_mutex_);
  const std::uint64_t id = next_listener_++;
  listeners_[window][event].insert(id);
  return id;
}

void AppCore::unlisten(const std::string& window, const std::string& event, std::uint64_t id) {
  std::lock_guard lock(events_mutex_);
  const auto by_window = listeners_.find(window);
  if (by_window == listeners_.end()) return;
  const auto by_event = by_window->second.find(event);
  if (by_event == by_window->second.end()) return;
  by_event->second.erase(id);
  // An emptied set has to go, because has_listener() asks only whether the event's key exists.
  if (by_event->second.empty()) by_window->second.erase(by_event);
}

void AppCore::forget_listeners(const std::string& window) {
  std::lock_guard lock(events_mutex_);
  listeners_.erase(window);
}

bool AppCore::has_listener(const std::string& window, std::string_view event) const {
  std::lock_guard lock(events_mutex_);
  const auto by_window = listeners_.find(window);
  return by_window != listeners_.end() && by_window->second.contains(event);
}

// Runs at once on the loop thread, ahead of tasks already queued, so the responder may be answered
// before this returns; from other threads it is posted.
void AppCore::invoke(std::string window, std::string name, Json args, bool own_origin, Responder responder) {
  auto run = [this, window = std::move(window), name = std::move(name), args = std::move(args), own_origin,
              responder]() mutable {
    // Permission comes first: a refused command gets the check's error and reaches neither
    // handler.
    auto grants = context_.permissions.check(name, window, own_origin);
    if (!grants) {
      responder.reject(std::move(grants.error()));
      return;
    }
    // `name` is copied, not moved, because the rejection at the end still needs it.
    CommandCall call{name, std::move(args), std::move(window), std::move(*grants), responder};
    const AppHandle app = handle();
    // Framework commands are tried first, so the application's handler cannot replace one. A true
    // result means the call was taken and no rejection follows.
    if (run_framework_command(*this, call)) return;
    if (setup_.invoke_handler && setup_.invoke_handler(app, call)) return;
    responder.reject(fmt::format("command {} not found", name));
  };
  if (on_main_thread())
    run();
  else
    queue_.post(std::move(run));
}

void AppCore::run_on_main_thread_after(std::chrono::milliseconds delay, std::function<void()> task) {
  // The deadline is fixed before posting, so time in the queue counts: with a delay of 100 ms and
  // 30 ms of queueing, 70 ms remain.
  const auto due = std::chrono::steady_clock::now() + delay;
  queue_.post([this, due, task = std::move(task)]() mutable { backend_->schedule(due, std::move(task)); });
}

void AppCore::rebuild_menu() {
  if (!setup_.build_menu) return;
  auto menu = setup_.build_menu(handle());
  if (!menu) return;
  // Stored before the backend sees it, since set_menu takes a reference and this one refers to a
  // member.
  menu_ = std::move(*menu);
  backend_->set_menu(*menu_);
}

void AppCore::menu_clicked(std::string_view id) {
  if (setup_.on_menu_event) setup_.on_menu_event(handle(), id);
}

void AppCore::reopen() {
  // Empty until the first task of run() has set it, and again after finish_loop(); a reopen at
  // those times does nothing.
  if (on_event_) on_event_(handle(), RunEvent{RunEventKind::Reopen});
}

void AppCore::second_launch(std::vector<std::string> argv, std::string cwd) {
  // A copy, because the callback below receives the full command line, program name included,
  // while the URL scan must skip that name.
  std::vector<std::string> args = argv;
  if (!args.empty()) args.erase(args.begin());
  const std::vector<std::string> urls = scheme_urls(args, context_.deep_link.schemes);
  if (setup_.single_instance) setup_.single_instance(handle(), std::move(argv), std::move(cwd));
  if (setup_.deep_links && !urls.empty()) deep_links_->deliver(urls);
}

// Posted even from the loop thread, so exit_requested() turns true only once the task runs. With
// request_exit(2) queued before request_exit(0), the code stays 2.
void AppCore::request_exit(int code) {
  queue_.post([this, code] {
    if (exit_requested_.exchange(true)) return;
    exit_code_ = code;
    backend_->quit();
  });
}

Status AppCore::build() {
  // A second launch hands itself over before anything else and this process
  // ends at once: it has nothing of its own to keep or clean up.
  if (setup_.single_instance_enabled && !backend_->isolated()) {
    auto dir = single_instance_dir(context_.package.identifier);
    std::vector<std::string> argv = setup_.args ? *setup_.args : process_args();
    if (!dir) {
      logging::linef("{}: running without the single-instance check: {}", context_.package.product_name,
                     dir.error());
    } else {
      // The core owns the SingleInstance that keeps this callback; a shared pointer here would
      // form a cycle and neither would be freed.
      std::weak_ptr<AppCore> weak = weak_from_this();
      // Four outcomes follow: a running instance that did not answer ends this launch with 1, any
      // other error goes on without the check, an empty result ends it with 0, and an object is
      // kept.
      auto acquired = SingleInstance::acquire(*dir, Launch{argv, current_dir()}, [weak](Launch launch) {
        const auto core = weak.lock();
        if (!core) return;
        // second_launch() belongs on the loop thread. A raw pointer is enough inside the queue,
        // which the core's destructor closes first.
        core->queue_.post([raw = core.get(), launch = std::move(launch)]() mutable {
          raw->second_launch(std::move(launch.argv), std::move(launch.cwd));
        });
      });
      if (!acquired && acquired.error().starts_with(kInstanceUnanswered)) {
        // It runs: a second copy beside it would find its storage taken.
        logging::linef(
            "{} is already running but did not answer ({}); this launch ends. Wait for it, or "
            "close it, and open {} again.",
            context_.package.product_name, acquired.error(), context_.package.product_name);
        // _exit skips the usual flushing of stdio, so buffered output, the message above included,
        // would be lost without this.
        std::fflush(nullptr);
        ::_exit(1);
      } else if (!acquired) {
        logging::linef("{}: running without the single-instance check: {}", context_.package.product_name,
                       acquired.error());
      } else if (!*acquired) {
        std::fflush(nullptr);
        ::_exit(0);
      } else {
        single_instance_ = std::move(*acquired);
      }
    }
  }

  CORVI_TRY_STATUS(backend_->start());

  // One trip to the loop thread covers all steps, and the nested create_window() calls run inline.
  // The first failure skips the rest; the setup callback comes last, so it finds the windows and
  // menu in place.
  CORVI_TRY_STATUS(on_main<bool>([this]() -> Result<bool> {
    for (const WindowConfig& config : context_.windows)
      CORVI_TRY_STATUS(create_window(config));
    const AppHandle app = handle();
    if (setup_.build_menu) {
      CORVI_TRY(menu, setup_.build_menu(app));
      menu_ = std::move(menu);
      backend_->set_menu(*menu_);
    }
    if (setup_.setup) CORVI_TRY_STATUS(setup_.setup(app));
    return true;
  }));
  return {};
}

int AppCore::run(std::function<void(const AppHandle&, const RunEvent&)> on_event) {
  // Posted before the loop starts, so Ready arrives once it runs, after anything queued earlier.
  // Setting on_event_ there keeps it on one thread.
  queue_.post([this, on_event = std::move(on_event)]() mutable {
    on_event_ = std::move(on_event);
    if (on_event_) on_event_(handle(), RunEvent{RunEventKind::Ready});
  });
  backend_->run();
  return exit_code_.load();
}

void AppCore::finish_loop() {
  if (finished_) return;
  finished_ = true;
  // Work that was already queued (answers, events) runs before the Exit event.
  queue_.drain();
  if (on_event_) on_event_(handle(), RunEvent{RunEventKind::Exit, exit_code_.load()});
  std::map<std::string, std::shared_ptr<WindowBase>, std::less<>> windows;
  {
    std::lock_guard lock(windows_mutex_);
    // Swapped out so that destroy() runs unlocked: a window that reports its closing through
    // window_closed() takes this same mutex.
    windows.swap(windows_);
  }
  for (auto& [label, window] : windows)
    std::ignore = window->destroy();
  windows.clear();
  single_instance_.reset();
  // Closed only after the windows are destroyed, so what they post on the way out still finds an
  // open queue.
  queue_.close();
  // Callbacks often hold a handle of their own; dropping them here lets the
  // application go once the last outside handle does.
  deep_links_->clear_listeners();
  {
    std::lock_guard lock(events_mutex_);
    observers_.reset();
  }
  // From here on reopen(), menu_clicked() and rebuild_menu() find empty functions and return
  // without effect.
  on_event_ = nullptr;
  setup_.single_instance = nullptr;
  setup_.build_menu = nullptr;
  setup_.on_menu_event = nullptr;
  setup_.setup = nullptr;
  setup_.invoke_handler = nullptr;
}

}  // namespace framework
