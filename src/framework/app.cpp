#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <iostream>
#include <tuple>

#include "framework/app_core.h"
#include "framework/deep_links.h"
#include "framework/framework_commands.h"
#include "framework/gtk/gtk_backend.h"
#include "framework/headless/headless_backend.h"
#include "framework/single_instance.h"
#include "platform/platform.h"

namespace framework {

// ---------------------------------------------------------------- MainQueue

void MainQueue::set_wake(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

bool MainQueue::post(std::function<void()> task) {
  std::function<void()> wake;
  {
    std::unique_lock lock(mutex_);
    if (closed_) {
      lock.unlock();
      task = nullptr;  // its captures go now, outside the lock
      return false;
    }
    tasks_.push_back(std::move(task));
    if (tasks_.size() == 1) wake = wake_;
  }
  if (wake) wake();
  return true;
}

void MainQueue::drain() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(tasks_);
  }
  for (auto& task : batch)
    task();
}

void MainQueue::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(tasks_);
  }
}

bool MainQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

// ---------------------------------------------------------------- paths

namespace {

class StandardPaths : public Paths {
 public:
  explicit StandardPaths(std::string identifier) : identifier_(std::move(identifier)) {}

  Result<std::filesystem::path> home_dir() const override { return platform::home_dir(); }
  Result<std::filesystem::path> app_data_dir() const override { return platform::app_data_dir(identifier_); }
  Result<std::filesystem::path> app_log_dir() const override { return platform::logs_dir(); }
  // The folder of the running executable. Builds link the repository's
  // resources/ folder beside each program, so "resources/..." resolves there
  // in a build tree as it does in an installed bundle.
  Result<std::filesystem::path> resource_dir() const override {
    std::error_code error;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return failf("failed to locate the running executable: {}", error.message());
    return exe.parent_path();
  }

 private:
  std::string identifier_;
};

std::vector<std::string> process_args() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0'))
    args.push_back(arg);
  return args;
}

std::string current_dir() {
  std::error_code error;
  const auto cwd = std::filesystem::current_path(error);
  return error ? std::string() : cwd.string();
}

}  // namespace

Result<std::filesystem::path> Paths::resolve_resource(const std::filesystem::path& relative) const {
  if (relative.is_absolute())
    return failf("refusing the resource path {}: it is absolute", relative.string());
  for (const auto& part : relative)
    if (part == "..")
      return failf("refusing the resource path {}: it leaves the resource folder", relative.string());
  auto base = resource_dir();
  if (!base) return fail(std::move(base.error()));
  return *base / relative;
}

// ---------------------------------------------------------------- menu

namespace {

MenuItem item(std::string_view id, std::string text, std::optional<std::string> accelerator = std::nullopt) {
  return MenuItem{MenuItem::Kind::Item, std::string(id), std::move(text), std::move(accelerator), true, {}};
}
MenuItem separator() {
  return MenuItem{MenuItem::Kind::Separator, "", "", std::nullopt, true, {}};
}
MenuItem submenu(std::string id, std::string text, std::vector<MenuItem> children) {
  return MenuItem{MenuItem::Kind::Submenu, std::move(id), std::move(text), std::nullopt, true,
                  std::move(children)};
}

MenuItem* find_in(std::vector<MenuItem>& items, std::string_view id) {
  for (MenuItem& entry : items) {
    if (entry.id == id) return &entry;
    if (MenuItem* found = find_in(entry.children, id)) return found;
  }
  return nullptr;
}

}  // namespace

Result<Menu> Menu::standard(const AppHandle& app) {
  const std::string& name = app.context().package.product_name;
  Menu menu;
  menu.items = {
      submenu("app", name,
              {item(kMenuAbout, fmt::format("About {}", name)), separator(),
               item(kMenuHide, fmt::format("Hide {}", name), "CmdOrCtrl+H"), separator(),
               item(kMenuQuit, fmt::format("Quit {}", name), "CmdOrCtrl+Q")}),
      submenu("file", "File", {item(kMenuCloseWindow, "Close Window", "CmdOrCtrl+W")}),
      submenu("edit", "Edit",
              {item(kMenuUndo, "Undo", "CmdOrCtrl+Z"), item(kMenuRedo, "Redo", "CmdOrCtrl+Shift+Z"),
               separator(), item(kMenuCut, "Cut", "CmdOrCtrl+X"), item(kMenuCopy, "Copy", "CmdOrCtrl+C"),
               item(kMenuPaste, "Paste", "CmdOrCtrl+V"), item(kMenuSelectAll, "Select All", "CmdOrCtrl+A")}),
      submenu("view", "View", {item(kMenuFullscreen, "Toggle Full Screen", "F11")}),
      submenu("window", "Window",
              {item(kMenuMinimize, "Minimize", "CmdOrCtrl+M"), item(kMenuMaximize, "Zoom"), separator(),
               item(kMenuCloseWindow, "Close Window", "CmdOrCtrl+W")}),
  };
  return menu;
}

MenuItem* Menu::find(std::string_view id) {
  return find_in(items, id);
}

bool is_predefined_menu_item(std::string_view id) {
  return id.starts_with(kPredefinedMenuPrefix);
}

// ---------------------------------------------------------------- windows

Status WindowBase::emit(std::string_view event, const Json& payload) {
  return core_.emit(std::string_view(config_.label), event, payload);
}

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

// ---------------------------------------------------------------- AppCore

AppCore::AppCore(Context context, AppSetup setup)
    : context_(std::move(context)),
      setup_(std::move(setup)),
      paths_(std::make_unique<StandardPaths>(context_.package.identifier)) {
  std::vector<std::string> args = setup_.args ? *setup_.args : process_args();
  if (!args.empty()) args.erase(args.begin());
  deep_links_ = std::make_unique<DeepLinkService>(scheme_urls(args, context_.deep_link.schemes));
}

AppCore::~AppCore() {
  single_instance_.reset();
  backend_.reset();
}

const Paths& AppCore::paths() const {
  return *paths_;
}

bool AppCore::manage(std::type_index type, std::shared_ptr<void> state) {
  std::lock_guard lock(state_mutex_);
  return states_.emplace(type, std::move(state)).second;
}

std::shared_ptr<void> AppCore::find_state(std::type_index type) const {
  std::lock_guard lock(state_mutex_);
  const auto found = states_.find(type);
  return found == states_.end() ? nullptr : found->second;
}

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

Result<std::shared_ptr<Window>> AppCore::create_window(const WindowConfig& config) {
  return on_main<std::shared_ptr<Window>>([this, config]() -> Result<std::shared_ptr<Window>> {
    if (config.label.empty()) return fail("a window needs a label");
    {
      std::lock_guard lock(windows_mutex_);
      if (windows_.contains(config.label))
        return failf("a window labelled `{}` already exists", config.label);
    }
    auto created = backend_->create_window(config);
    if (!created) return fail(std::move(created.error()));
    std::lock_guard lock(windows_mutex_);
    windows_.emplace(config.label, *created);
    return std::shared_ptr<Window>(*created);
  });
}

void AppCore::window_closed(const std::string& label) {
  bool declared = false;
  for (const WindowConfig& config : context_.windows)
    declared = declared || config.label == label;
  bool none_left = false;
  {
    std::lock_guard lock(windows_mutex_);
    if (windows_.erase(label) == 0) return;
    none_left = windows_.empty();
  }
  forget_listeners(label);
  // The application lives as long as the window it opened with: there is no
  // dock on this platform to bring a closed application back from.
  if (declared || none_left) request_exit(0);
}

Status AppCore::emit(std::optional<std::string_view> target, std::string_view event, const Json& payload) {
  if (Status valid = validate_event_name(event); !valid) return valid;
  std::vector<std::function<void(const EmittedEvent&)>> observers;
  {
    std::lock_guard lock(events_mutex_);
    observers = observers_;
  }
  if (!observers.empty()) {
    const EmittedEvent emitted{target ? std::optional<std::string>(*target) : std::nullopt,
                               std::string(event), payload};
    for (const auto& observer : observers)
      observer(emitted);
  }
  std::string json = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::optional<std::string> label = target ? std::optional<std::string>(*target) : std::nullopt;
  queue_.post([this, label = std::move(label), event = std::string(event), json = std::move(json)] {
    std::vector<std::shared_ptr<WindowBase>> receivers;
    {
      std::lock_guard lock(windows_mutex_);
      for (const auto& [name, window] : windows_)
        if (!label || *label == name) receivers.push_back(window);
    }
    for (const auto& window : receivers)
      if (has_listener(window->label(), event)) window->deliver(event, json);
  });
  return {};
}

void AppCore::observe_events(std::function<void(const EmittedEvent&)> observer) {
  std::lock_guard lock(events_mutex_);
  observers_.push_back(std::move(observer));
}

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

void AppCore::invoke(std::string window, std::string name, Json args, bool own_origin, Responder responder) {
  auto run = [this, window = std::move(window), name = std::move(name), args = std::move(args), own_origin,
              responder]() mutable {
    auto grants = context_.permissions.check(name, window, own_origin);
    if (!grants) {
      responder.reject(std::move(grants.error()));
      return;
    }
    CommandCall call{name, std::move(args), std::move(window), std::move(*grants), responder};
    const AppHandle app = handle();
    if (run_framework_command(*this, call)) return;
    if (setup_.invoke_handler && setup_.invoke_handler(app, call)) return;
    responder.reject(fmt::format("command {} not found", name));
  };
  if (on_main_thread())
    run();
  else
    queue_.post(std::move(run));
}

void AppCore::menu_clicked(std::string_view id) {
  if (setup_.on_menu_event) setup_.on_menu_event(handle(), id);
}

void AppCore::reopen() {
  if (on_event_) on_event_(handle(), RunEvent{RunEventKind::Reopen});
}

void AppCore::second_launch(std::vector<std::string> argv, std::string cwd) {
  std::vector<std::string> args = argv;
  if (!args.empty()) args.erase(args.begin());
  const std::vector<std::string> urls = scheme_urls(args, context_.deep_link.schemes);
  if (setup_.single_instance) setup_.single_instance(handle(), std::move(argv), std::move(cwd));
  if (setup_.deep_links && !urls.empty()) deep_links_->deliver(urls);
}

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
      std::cerr << fmt::format("{}: running without the single-instance check: {}\n",
                               context_.package.product_name, dir.error());
    } else {
      std::weak_ptr<AppCore> weak = weak_from_this();
      auto acquired = SingleInstance::acquire(*dir, Launch{argv, current_dir()}, [weak](Launch launch) {
        const auto core = weak.lock();
        if (!core) return;
        core->queue_.post([raw = core.get(), launch = std::move(launch)]() mutable {
          raw->second_launch(std::move(launch.argv), std::move(launch.cwd));
        });
      });
      if (!acquired) {
        std::cerr << fmt::format("{}: running without the single-instance check: {}\n",
                                 context_.package.product_name, acquired.error());
      } else if (!*acquired) {
        std::fflush(nullptr);
        ::_exit(0);
      } else {
        single_instance_ = std::move(*acquired);
      }
    }
  }

  if (Status started = backend_->start(); !started) return started;

  auto built = on_main<bool>([this]() -> Result<bool> {
    for (const WindowConfig& config : context_.windows) {
      auto created = create_window(config);
      if (!created) return fail(std::move(created.error()));
    }
    const AppHandle app = handle();
    if (setup_.build_menu) {
      auto menu = setup_.build_menu(app);
      if (!menu) return fail(std::move(menu.error()));
      menu_ = std::move(*menu);
      backend_->set_menu(*menu_);
    }
    if (setup_.setup)
      if (Status status = setup_.setup(app); !status) return fail(std::move(status.error()));
    return true;
  });
  if (!built) return fail(std::move(built.error()));
  return {};
}

int AppCore::run(std::function<void(const AppHandle&, const RunEvent&)> on_event) {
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
    windows.swap(windows_);
  }
  for (auto& [label, window] : windows)
    std::ignore = window->destroy();
  windows.clear();
  single_instance_.reset();
  queue_.close();
  // Callbacks often hold a handle of their own; dropping them here lets the
  // application go once the last outside handle does.
  deep_links_->clear_listeners();
  {
    std::lock_guard lock(events_mutex_);
    observers_.clear();
  }
  on_event_ = nullptr;
  setup_.single_instance = nullptr;
  setup_.build_menu = nullptr;
  setup_.on_menu_event = nullptr;
  setup_.setup = nullptr;
  setup_.invoke_handler = nullptr;
}

// ---------------------------------------------------------------- AppHandle

bool AppHandle::manage_any(std::type_index type, std::shared_ptr<void> state) const {
  return core_->manage(type, std::move(state));
}

std::shared_ptr<void> AppHandle::find_state(std::type_index type) const {
  return core_->find_state(type);
}

Status AppHandle::emit(std::string_view event, const Json& payload) const {
  return core_->emit(std::nullopt, event, payload);
}

Status AppHandle::emit_to(std::string_view label, std::string_view event, const Json& payload) const {
  return core_->emit(label, event, payload);
}

std::shared_ptr<Window> AppHandle::get_window(std::string_view label) const {
  return core_->window(label);
}

Result<std::shared_ptr<Window>> AppHandle::create_window(const WindowConfig& config) const {
  return core_->create_window(config);
}

void AppHandle::exit(int code) const {
  core_->request_exit(code);
}

void AppHandle::run_on_main_thread(std::function<void()> task) const {
  core_->run_on_main_thread(std::move(task));
}

bool AppHandle::on_main_thread() const {
  return core_->on_main_thread();
}

void AppHandle::invoke(std::string window, std::string name, Json args,
                       std::function<void(Result<Json>)> on_answer) const {
  Responder responder(name, std::move(on_answer));
  core_->invoke(std::move(window), std::move(name), std::move(args), true, std::move(responder));
}

const Paths& AppHandle::paths() const {
  return core_->paths();
}

Opener& AppHandle::opener() const {
  return core_->backend().opener();
}

DeepLinks& AppHandle::deep_links() const {
  return core_->deep_links();
}

const Context& AppHandle::context() const {
  return core_->context();
}

// ---------------------------------------------------------------- Builder

struct Builder::State {
  AppSetup setup;
};

Builder::Builder() : state_(std::make_unique<State>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::single_instance(
    std::function<void(const AppHandle&, std::vector<std::string> argv, std::string cwd)> callback) {
  state_->setup.single_instance = std::move(callback);
  state_->setup.single_instance_enabled = true;
  return *this;
}
Builder& Builder::deep_links() {
  state_->setup.deep_links = true;
  return *this;
}
Builder& Builder::dialogs() {
  state_->setup.dialogs = true;
  return *this;
}
Builder& Builder::global_shortcuts() {
  state_->setup.global_shortcuts = true;
  return *this;
}
Builder& Builder::opener() {
  state_->setup.opener = true;
  return *this;
}
Builder& Builder::updater() {
  state_->setup.updater = true;
  return *this;
}
Builder& Builder::menu(std::function<Result<Menu>(const AppHandle&)> build_menu) {
  state_->setup.build_menu = std::move(build_menu);
  return *this;
}
Builder& Builder::on_menu_event(std::function<void(const AppHandle&, std::string_view id)> handler) {
  state_->setup.on_menu_event = std::move(handler);
  return *this;
}
Builder& Builder::setup(std::function<Status(const AppHandle&)> hook) {
  state_->setup.setup = std::move(hook);
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  state_->setup.invoke_handler = std::move(handler);
  return *this;
}
Builder& Builder::args(std::vector<std::string> argv) {
  state_->setup.args = std::move(argv);
  return *this;
}

Result<App> Builder::build(Context context, BackendKind backend) {
  auto core = std::make_shared<AppCore>(std::move(context), std::move(state_->setup));
  if (backend == BackendKind::Gtk)
    core->set_backend(make_gtk_backend(*core));
  else
    core->set_backend(make_headless_backend(*core));
  if (Status built = core->build(); !built) return fail(std::move(built.error()));
  return App(std::move(core));
}

// ---------------------------------------------------------------- App

AppHandle App::handle() const {
  return AppHandle(core_);
}

int App::run(std::function<void(const AppHandle&, const RunEvent&)> on_event) {
  return core_->run(std::move(on_event));
}

}  // namespace framework
