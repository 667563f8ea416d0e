#pragma once
// The desktop web-view host: an application with windows showing the embedded
// interface, a typed state registry, a window-event bus, named commands from
// the pages, a menu, and the services the application registers (single
// instance, deep links, dialogs, global shortcuts, opener).
//
// One thread runs the event loop (GTK's main thread, or the headless
// backend's loop thread); AppHandle may be copied to and used from any thread.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "common/json_policy.h"
#include "common/result.h"
#include "framework/command.h"
#include "framework/window.h"

namespace framework {

struct Context;         // framework/context.h
struct UpdaterOptions;  // framework/updater.h
class AppCore;          // the shared state behind every handle
class App;
class AppHandle;

// The application's handler of named commands: true when it took the call
// (and will answer it), false when the name is unknown; the call is then
// answered with "command <name> not found".
using InvokeHandler = std::function<bool(const AppHandle&, CommandCall&)>;

// How many bytes of arguments a page may send with one call. The small
// default keeps a page from making the host read a body of any size; only
// commands whose arguments carry file bytes get more.
struct IpcBodyLimits {
  std::size_t default_bytes = std::size_t{1} << 20;
  std::map<std::string, std::size_t, std::less<>> by_command;
  // Per command, where its arguments carry file bytes (see
  // json_policy::parse_with_byte_arrays).
  std::map<std::string, std::string, std::less<>> byte_arrays;

  std::string_view byte_arrays_for(std::string_view command) const {
    const auto found = byte_arrays.find(command);
    return found != byte_arrays.end() ? std::string_view(found->second) : std::string_view();
  }

  std::size_t for_command(std::string_view command) const {
    const auto found = by_command.find(command);
    return found != by_command.end() ? found->second : default_bytes;
  }
};

// Events of the event loop that the application may act on.
enum class RunEventKind {
  Ready,   // the loop has started
  Reopen,  // the user asked to bring the application back (dock icon, launcher)
  Exit,    // the loop is ending; the last event
};
struct RunEvent {
  RunEventKind kind;
  int exit_code = 0;  // for Exit
};

// The application menu as a tree. Ids of predefined submenus are "app",
// "file", "edit", "view" and "window".
struct MenuItem {
  enum class Kind { Item, Separator, Submenu };
  Kind kind = Kind::Item;
  std::string id;
  std::string text;
  std::optional<std::string> accelerator;
  bool enabled = true;
  std::vector<MenuItem> children;  // for Submenu
};
struct Menu {
  std::vector<MenuItem> items;  // the top level
  // The framework's standard menu with its predefined submenus and items.
  static Result<Menu> standard(const AppHandle& app);
  // The predefined submenu with this id, anywhere in the tree; null when absent.
  MenuItem* find(std::string_view id);
};

// Ids of the standard menu's predefined items. They act by themselves (quit,
// close the window, the editing commands, ...) and never reach the menu-event
// handler.
inline constexpr std::string_view kPredefinedMenuPrefix = "framework:";
inline constexpr std::string_view kMenuAbout = "framework:about";
inline constexpr std::string_view kMenuHide = "framework:hide";
inline constexpr std::string_view kMenuQuit = "framework:quit";
inline constexpr std::string_view kMenuCloseWindow = "framework:close_window";
inline constexpr std::string_view kMenuUndo = "framework:undo";
inline constexpr std::string_view kMenuRedo = "framework:redo";
inline constexpr std::string_view kMenuCut = "framework:cut";
inline constexpr std::string_view kMenuCopy = "framework:copy";
inline constexpr std::string_view kMenuPaste = "framework:paste";
inline constexpr std::string_view kMenuSelectAll = "framework:select_all";
inline constexpr std::string_view kMenuFullscreen = "framework:fullscreen";
inline constexpr std::string_view kMenuMinimize = "framework:minimize";
inline constexpr std::string_view kMenuMaximize = "framework:maximize";
bool is_predefined_menu_item(std::string_view id);

// Where the application keeps and finds its files.
class Paths {
 public:
  virtual ~Paths() = default;
  virtual Result<std::filesystem::path> home_dir() const = 0;
  virtual Result<std::filesystem::path> app_data_dir() const = 0;
  virtual Result<std::filesystem::path> app_log_dir() const = 0;
  virtual Result<std::filesystem::path> resource_dir() const = 0;
  // `relative` joined below resource_dir(); absolute paths and ".." are refused.
  Result<std::filesystem::path> resolve_resource(const std::filesystem::path& relative) const;
};

// Opens URLs and reveals files with the system's default handlers.
class Opener {
 public:
  virtual ~Opener() = default;
  virtual Status open_url(std::string_view url) = 0;
  virtual Status reveal_item_in_dir(const std::filesystem::path& path) = 0;
};

// URLs of the application's schemes that started it or arrived since.
class DeepLinks {
 public:
  virtual ~DeepLinks() = default;
  // The URLs the application was opened with (empty when none).
  virtual Result<std::vector<std::string>> get_current() = 0;
  // `listener` gets each later batch as a JSON array of URL texts, on the
  // event-loop thread.
  virtual void on_open_url(std::function<void(std::string_view payload)> listener) = 0;
};

class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  // Typed shared state, registered once per type for the life of the
  // application. A second registration of a type is refused (false).
  template <class T>
  bool manage(std::shared_ptr<T> state) const {
    return manage_any(std::type_index(typeid(T)), std::move(state));
  }
  // The registered state of type T, or null.
  template <class T>
  std::shared_ptr<T> try_state() const {
    return std::static_pointer_cast<T>(find_state(std::type_index(typeid(T))));
  }

  // A window event to every window's listeners. The payload is taken whole:
  // a temporary goes to the windows without a copy.
  Status emit(std::string_view event, Json payload) const;
  // A window event to one window's listeners.
  Status emit_to(std::string_view label, std::string_view event, Json payload) const;

  std::shared_ptr<Window> get_window(std::string_view label) const;
  // Creates a window on the event-loop thread and waits for it; a label in use
  // is refused with "a window labelled `<label>` already exists".
  Result<std::shared_ptr<Window>> create_window(const WindowConfig& config) const;

  // Asks the event loop to end with `code`; the Exit event follows. Any thread.
  void exit(int code) const;
  // The menu built again, once the event loop gets to it (after a change of
  // the interface language).
  void rebuild_menu() const;
  // Runs `task` on the event-loop thread, soon.
  void run_on_main_thread(std::function<void()> task) const;
  // Runs `task` on the event-loop thread once `delay` has passed, without
  // holding any thread meanwhile. A task still waiting when the loop ends is
  // destroyed without running. Any thread.
  void run_on_main_thread_after(std::chrono::milliseconds delay, std::function<void()> task) const;
  bool on_main_thread() const;

  // Runs one call as a page of window `window` would make it: the permission
  // check, then the framework's own commands, then the application's
  // handler. `on_answer` runs once, on any thread.
  void invoke(std::string window, std::string name, Json args,
              std::function<void(Result<Json>)> on_answer) const;

  const Paths& paths() const;
  Opener& opener() const;
  DeepLinks& deep_links() const;
  const Context& context() const;

  AppCore& core() const { return *core_; }

 private:
  bool manage_any(std::type_index type, std::shared_ptr<void> state) const;
  std::shared_ptr<void> find_state(std::type_index type) const;

  std::shared_ptr<AppCore> core_;
};

// Which event loop and windows the application runs on.
enum class BackendKind {
  Gtk,       // real windows with WebKitGTK views
  Headless,  // no display: windows are records, pages are not loaded
};

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  // Framework services, registered in the order called.
  // A second launch hands its arguments and working folder to the first
  // instance's callback and exits.
  Builder& single_instance(
      std::function<void(const AppHandle&, std::vector<std::string> argv, std::string cwd)> callback);
  Builder& deep_links();
  Builder& dialogs();
  Builder& global_shortcuts();
  Builder& opener();
  // The updater (framework/updater.h), installing into `options.install_dir`.
  Builder& updater(UpdaterOptions options);

  Builder& menu(std::function<Result<Menu>(const AppHandle&)> build_menu);
  Builder& on_menu_event(std::function<void(const AppHandle&, std::string_view id)> handler);
  // Runs during build(), on the event-loop thread, before the loop starts; an
  // error fails build().
  Builder& setup(std::function<Status(const AppHandle&)> hook);
  Builder& invoke_handler(InvokeHandler handler);
  // The bound on each call's argument bytes; IpcBodyLimits{} when not given.
  Builder& ipc_body_limits(IpcBodyLimits limits);
  // The command line the application counts as started with (deep links of
  // the first launch, the hand-over of a second one); this process's own when
  // not given.
  Builder& args(std::vector<std::string> argv);

  // Creates the application and the windows the context declares.
  Result<App> build(Context context, BackendKind backend);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

class App {
 public:
  AppHandle handle() const;
  // Runs the event loop until exit; `on_event` sees every run event on the
  // event-loop thread. Returns the exit code.
  int run(std::function<void(const AppHandle&, const RunEvent&)> on_event);

 private:
  friend class Builder;
  explicit App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
  std::shared_ptr<AppCore> core_;
};

}  // namespace framework
