/*
 * Runs an application with no display: one thread plays the event loop, and windows, dialogs,
 * shortcuts and the opener are in-memory records. The core posts tasks to its queue, the wake set
 * in start rouses spin, and spin drains the queue along with the scheduled tasks that have fallen
 * due. The Controls calls enter from other threads and mostly pass through the core to that loop
 * thread, where window and shortcut state lives without locks; the opener and the dialog answers
 * have mutexes of their own. Call start before run, which blocks until the loop has ended.
 */
#include "framework/headless/headless_backend.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>

#include "common/wait_guard.h"
#include "framework/headless/headless.h"

namespace framework {
namespace {

// The loop thread's own state: it outlives the backend when the thread has to
// be left to finish on its own (the application was dropped from inside it).
struct Loop {
  // Guards the flags below, which several threads set; `timers` stays outside it because one
  // thread alone uses it.
  std::mutex mutex;
  // The loop thread waits on `wake` alone, App::run on `ended` alone: a post
  // wakes one thread, never both.
  std::condition_variable wake;
  std::condition_variable ended;
  bool work = false;      // the main queue has tasks
  // Takes effect only together with `running`, so a quit asked for before App::run is remembered
  // and ends the loop once run begins.
  bool quit = false;      // the application asked to end the loop
  bool running = false;   // App::run waits for the loop
  bool stopping = false;  // the backend goes away
  bool finished = false;
  // Scheduled tasks by due time; on the loop thread only.
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers;
};

class HeadlessWindow : public WindowBase {
 public:
  // `config` has been moved into the base by the time the members are set, so they read `config_`.
  // A window configured hidden starts unfocused even when its config asks for focus.
  HeadlessWindow(AppCore& core, WindowConfig config)
      : WindowBase(core, std::move(config)),
        visible_(config_.visible),
        focused_(config_.visible && config_.focus),
        size_(config_.inner_size) {}

  Status show() override {
    return act([&] { visible_ = true; });
  }
  Status hide() override {
    return act([&] {
      visible_ = false;
      focused_ = false;
    });
  }
  Status close() override { return destroy(); }
  // Closing twice is harmless: `closed_` lets the core hear of the closing once, and a repeated
  // call still succeeds. The check and the report run in one task on the loop thread, so two
  // callers cannot both pass the check.
  Status destroy() override {
    CORVI_TRY_STATUS(core_.on_main<bool>([this]() -> Result<bool> {
      if (!closed_) {
        closed_ = true;
        core_.window_closed(label());
      }
      return true;
    }));
    return {};
  }
  Status minimize() override {
    return act([&] {
      minimized_ = true;
      focused_ = false;
    });
  }
  Status unminimize() override {
    return act([&] { minimized_ = false; });
  }
  Status maximize() override {
    return act([&] { maximized_ = true; });
  }
  Status unmaximize() override {
    return act([&] { maximized_ = false; });
  }
  Status toggle_maximize() override {
    return act([&] { maximized_ = !maximized_; });
  }
  // Keeps at most one window focused by clearing the flag on the others first. Visibility and the
  // minimized flag are left as they are.
  Status set_focus() override {
    return act([&] {
      for (const std::string& label : core_.window_labels())
        if (auto other = std::dynamic_pointer_cast<HeadlessWindow>(core_.window(label));
            other && other.get() != this)
          other->focused_ = false;
      focused_ = true;
    });
  }
  Status start_dragging() override {
    return act([] {});
  }

  Result<bool> is_visible() const override {
    return query<bool>([this] { return visible_; });
  }
  Result<bool> is_minimized() const override {
    return query<bool>([this] { return minimized_; });
  }
  Result<bool> is_maximized() const override {
    return query<bool>([this] { return maximized_; });
  }
  Result<bool> is_focused() const override {
    return query<bool>([this] { return focused_; });
  }
  Result<Size> inner_size() const override {
    return query<Size>([this] { return size_; });
  }

  // Pages are not loaded: the observers saw the event when it was emitted.
  void deliver(std::string_view, const std::string&) override {}

 private:
  // Touched on the loop thread only.
  bool visible_;
  bool focused_;
  bool minimized_ = false;
  bool maximized_ = false;
  Size size_;
};

class RecordingOpener : public Opener {
 public:
  Status open_url(std::string_view url) override {
    std::lock_guard lock(mutex_);
    urls_.emplace_back(url);
    return {};
  }
  Status reveal_item_in_dir(const std::filesystem::path& path) override {
    std::error_code error;
    // With an error code the check does not throw: a path that cannot be examined counts as
    // missing, so it fails and is not recorded.
    if (!std::filesystem::exists(path, error))
      return failf("failed to reveal {}: it does not exist", path.string());
    std::lock_guard lock(mutex_);
    revealed_.push_back(path.string());
    return {};
  }
  std::vector<std::string> urls() const {
    std::lock_guard lock(mutex_);
    return urls_;
  }
  std::vector<std::string> revealed() const {
    std::lock_guard lock(mutex_);
    return revealed_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> urls_;
  std::vector<std::string> revealed_;
};

class ScriptedDialogs : public Dialogs {
 public:
  void queue(Json answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
  }

  // A text becomes a list of one path, so "/a" yields ["/a"]. A list that does not read as texts,
  // or an answer of another type, ends as a cancel. `done` is called before open returns.
  void open(const std::string&, const OpenDialogOptions&,
            std::function<void(Result<std::optional<std::vector<std::string>>>)> done) override {
    const Json answer = next();
    if (answer.is_string()) return done(std::optional(std::vector{answer.get<std::string>()}));
    if (answer.is_array()) {
      auto paths = json_policy::read<std::vector<std::string>>(answer);
      if (paths) return done(std::optional(std::move(*paths)));
    }
    done(std::optional<std::vector<std::string>>());
  }
  void save(const std::string&, const SaveDialogOptions&,
            std::function<void(Result<std::optional<std::string>>)> done) override {
    // The answer is used up even when its type does not fit: a list queued for a save dialog
    // cancels it and is not kept for the next open dialog.
    const Json answer = next();
    done(answer.is_string() ? std::optional(answer.get<std::string>()) : std::nullopt);
  }
  void message(const std::string&, const MessageDialogOptions&,
               std::function<void(Result<bool>)> done) override {
    const Json answer = next();
    done(answer.is_boolean() && answer.get<bool>());
  }

 private:
  // Takes the oldest answer, or null when none is queued, which each dialog then reads as a cancel
  // or as false. The lock is released before the caller runs `done`, so `done` may queue further
  // answers.
  Json next() {
    std::lock_guard lock(mutex_);
    if (answers_.empty()) return nullptr;
    Json answer = std::move(answers_.front());
    answers_.pop_front();
    return answer;
  }
  std::mutex mutex_;
  std::deque<Json> answers_;
};

// Keeps two maps under the same key, the accelerator's `gtk` form: one for handlers, one for the
// text as registered. Register and unregister must change both together.
class RecordedShortcuts : public GlobalShortcuts {
 public:
  bool is_registered(const Accelerator& accelerator) override { return pressed_.contains(accelerator.gtk); }
  Status register_shortcut(const Accelerator& accelerator, std::function<void()> on_press) override {
    // emplace leaves an existing entry alone, so a refused second registration keeps the first
    // handler and its text. Two spellings with the same `gtk` form count as one shortcut.
    if (!pressed_.emplace(accelerator.gtk, std::move(on_press)).second)
      return failf("shortcut `{}` is already registered", accelerator.text);
    texts_[accelerator.gtk] = accelerator.text;
    return {};
  }
  Status unregister(const Accelerator& accelerator) override {
    pressed_.erase(accelerator.gtk);
    texts_.erase(accelerator.gtk);
    return {};
  }
  // Returns a copy, which stays callable even if the shortcut is unregistered before it runs; an
  // empty function means not registered.
  std::function<void()> handler(const std::string& gtk) const {
    const auto found = pressed_.find(gtk);
    return found == pressed_.end() ? nullptr : found->second;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& [gtk, text] : texts_)
      out.push_back(text);
    return out;
  }

 private:
  // Touched on the loop thread only.
  std::map<std::string, std::function<void()>> pressed_;
  std::map<std::string, std::string> texts_;
};

class HeadlessBackend : public Backend, public headless::Controls {
 public:
  explicit HeadlessBackend(AppCore& core) : core_(core), loop_(std::make_shared<Loop>()) {}

  // Tells the loop to stop, then waits for its thread. The thread is not joinable when start never
  // ran or run has already joined it. On the loop thread itself a join would wait for ever, hence
  // the detach; `loop_` is shared so the thread can still read `stopping` afterwards.
  ~HeadlessBackend() override {
    {
      std::lock_guard lock(loop_->mutex);
      loop_->stopping = true;
    }
    loop_->wake.notify_one();
    if (!thread_.joinable()) return;
    if (std::this_thread::get_id() == thread_.get_id())
      thread_.detach();  // dropped from inside the loop: it ends by itself
    else
      thread_.join();
  }

  Status start() override {
    // The wake holds the shared Loop and not the backend, so it stays valid if the backend goes
    // first. Of two wakes before the loop clears `work`, the first finds it false and notifies,
    // the second finds it true and does nothing.
    core_.queue().set_wake([loop = loop_] {
      bool pending = false;
      {
        std::lock_guard lock(loop->mutex);
        pending = std::exchange(loop->work, true);
      }
      if (!pending) loop->wake.notify_one();
    });
    thread_ = std::thread([this, loop = loop_] { spin(loop); });
    return {};
  }

  bool on_main_thread() const override { return std::this_thread::get_id() == loop_thread_.load(); }
  bool isolated() const override { return true; }

  // Must be called from a thread other than the loop's, since it waits for `finished`, which that
  // thread sets. Call it once: the join leaves no thread to join again.
  void run() override {
    std::unique_lock lock(loop_->mutex);
    loop_->running = true;
    loop_->wake.notify_one();
    loop_->ended.wait(lock, [&] { return loop_->finished; });
    lock.unlock();
    // The loop thread has nothing left but to return.
    thread_.join();
  }

  void quit() override {
    std::lock_guard lock(loop_->mutex);
    // Sets the flag without notifying. A call made inside a loop task needs no notify, because
    // spin tests its condition before it sleeps again.
    loop_->quit = true;
  }

  void schedule(std::chrono::steady_clock::time_point due, std::function<void()> task) override {
    // No lock is taken, so this belongs on the loop thread. Tasks with the same due time keep the
    // order in which they were scheduled.
    loop_->timers.emplace(due, std::move(task));
  }

  Result<std::shared_ptr<WindowBase>> create_window(const WindowConfig& config) override {
    return std::shared_ptr<WindowBase>(std::make_shared<HeadlessWindow>(core_, config));
  }
  // There is nothing to draw; click_menu_item looks items up in the menu the core holds.
  void set_menu(const Menu&) override {}
  Dialogs& dialogs() override { return dialogs_; }
  GlobalShortcuts& shortcuts() override { return shortcuts_; }
  Opener& opener() override { return opener_; }

  // ---- Controls

  void on_event(std::function<void(const EmittedEvent&)> observer) override {
    core_.observe_events(std::move(observer));
  }

  // The id is looked up before anything acts. Quit asks for an exit with code 0; another
  // predefined item succeeds without effect here, and the rest go to the core as clicks.
  Status click_menu_item(std::string_view id) override {
    CORVI_TRY_STATUS(core_.on_main<bool>([&]() -> Result<bool> {
      std::optional<Menu> menu = core_.menu();
      if (!menu || menu->find(id) == nullptr) return failf("no menu item `{}`", id);
      if (id == kMenuQuit) {
        core_.request_exit(0);
      } else if (!is_predefined_menu_item(id)) {
        core_.menu_clicked(id);
      }
      return true;
    }));
    return {};
  }

  void reopen() override {
    // Handed to the loop without waiting for the outcome; a test that checks the effect calls
    // flush first.
    core_.run_on_main_thread([&core = core_] { core.reopen(); });
  }

  void second_launch(std::vector<std::string> argv, std::string cwd) override {
    core_.run_on_main_thread([&core = core_, argv = std::move(argv), cwd = std::move(cwd)]() mutable {
      core.second_launch(std::move(argv), std::move(cwd));
    });
  }

  void answer_next_dialog(Json answer) override { dialogs_.queue(std::move(answer)); }

  Status press_shortcut(std::string_view shortcut) override {
    CORVI_TRY(accelerator, parse_accelerator(shortcut));
    // The handler is fetched on the loop thread, where the map lives, and then handed over as a
    // task of its own. Success therefore means the press was passed on, not that the handler has
    // finished.
    CORVI_TRY(handler, core_.on_main<std::function<void()>>([&]() -> Result<std::function<void()>> {
      return shortcuts_.handler(accelerator.gtk);
    }));
    if (!handler) return failf("shortcut `{}` is not registered", shortcut);
    core_.run_on_main_thread(std::move(handler));
    return {};
  }

  std::vector<std::string> registered_shortcuts() const override {
    auto texts = core_.on_main<std::vector<std::string>>(
        [&]() -> Result<std::vector<std::string>> { return shortcuts_.texts(); });
    // If the loop cannot answer, the result is an empty list, the same as when nothing is
    // registered.
    return texts.value_or(std::vector<std::string>{});
  }

  std::vector<std::string> opened_urls() const override { return opener_.urls(); }
  std::vector<std::string> revealed_items() const override { return opener_.revealed(); }

  void flush() override {
    // The empty task runs behind those already queued, so its return marks them as done. A failure
    // is ignored.
    std::ignore = core_.on_main<bool>([]() -> Result<bool> { return true; });
  }

 private:
  // The loop thread: runs the main queue and the scheduled tasks as they fall
  // due, until the application quits (once App::run waits for it) or the
  // backend goes away.
  void spin(const std::shared_ptr<Loop>& loop) {
    // Stored before the first task runs, so that tasks asking on_main_thread get the right answer.
    loop_thread_.store(std::this_thread::get_id());
    wait_guard::forbid_waiting_here("event-loop");
    // Each round sleeps until the earlier of the queue's due time and the first timer: with the
    // queue due in 1 ms and a timer in 50 ms, it sleeps at most 1 ms. With neither, only a wake
    // ends the sleep.
    for (;;) {
      // The queue may be due to drain again without a wake (window events).
      std::optional<std::chrono::steady_clock::time_point> until = core_.queue().due();
      if (!loop->timers.empty())
        until = std::min(until.value_or(loop->timers.begin()->first), loop->timers.begin()->first);
      {
        std::unique_lock lock(loop->mutex);
        const auto ready = [&] { return loop->work || loop->stopping || (loop->quit && loop->running); };
        if (until)
          loop->wake.wait_until(lock, *until, ready);
        else
          loop->wake.wait(lock, ready);
        // Stopping is tested before quit: the backend is going away, so the thread leaves without
        // finish_loop, which needs the core.
        if (loop->stopping) return;
        if (loop->quit && loop->running) break;
        // Cleared before the drain, so a task posted while draining sets it again and the next
        // wait returns at once. Clearing it afterwards would lose that wake.
        loop->work = false;
      }
      // Due tasks join the queue behind what was posted before them.
      const auto now = std::chrono::steady_clock::now();
      while (!loop->timers.empty() && loop->timers.begin()->first <= now) {
        core_.queue().post(std::move(loop->timers.begin()->second));
        loop->timers.erase(loop->timers.begin());
      }
      core_.queue().drain();
      // The last handle may have gone inside that task, taking the backend.
      std::lock_guard lock(loop->mutex);
      // Tested through the Loop this thread co-owns, before the next round touches `core_`, which
      // may be gone by now.
      if (loop->stopping) return;
    }
    wait_guard::allow_waiting_here();
    core_.finish_loop();
    // Tasks that never fell due are destroyed here, on the loop thread, without running.
    loop->timers.clear();
    // Reset because the system may give a finished thread's id to a new one, which would then pass
    // for the loop thread.
    loop_thread_.store(std::thread::id());
    std::lock_guard lock(loop->mutex);
    loop->finished = true;
    loop->ended.notify_all();
  }

  AppCore& core_;
  std::shared_ptr<Loop> loop_;
  std::thread thread_;
  // Set by the loop thread itself, read from any thread.
  std::atomic<std::thread::id> loop_thread_;
  RecordingOpener opener_;
  ScriptedDialogs dialogs_;
  RecordedShortcuts shortcuts_;
};

}  // namespace

std::unique_ptr<Backend> make_headless_backend(AppCore& core) {
  return std::make_unique<HeadlessBackend>(core);
}

headless::Controls* headless::Controls::of(const AppHandle& app) {
  // A cast across to a sibling base: it succeeds because HeadlessBackend derives from both Backend
  // and Controls.
  return dynamic_cast<headless::Controls*>(&app.core().backend());
}

}  // namespace framework
