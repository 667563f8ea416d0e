/*
 * Joins the public handle, builder and app types to one shared AppCore. Builder's setters only
 * record choices in an AppSetup; build() moves that and the context into a new core, attaches the
 * chosen backend and builds the core. The resulting App runs the event loop and gives out handles,
 * whose methods forward to the same core. Setters therefore have to be called before build().
 */
#include "framework/app.h"

#include "framework/app_core.h"
#include "framework/deep_links.h"
#include "framework/gtk/gtk_backend.h"
#include "framework/headless/headless_backend.h"

namespace framework {

// The type-erased half of manage<T>. try_state<T> casts back without a check, relying on the state
// having been stored under its own type.
bool AppHandle::manage_any(std::type_index type, std::shared_ptr<void> state) const {
  return core_->manage(type, std::move(state));
}

std::shared_ptr<void> AppHandle::find_state(std::type_index type) const {
  return core_->find_state(type);
}

// No label addresses every window; emit_to uses the same core call with one.
Status AppHandle::emit(std::string_view event, Json payload) const {
  return core_->emit(std::nullopt, event, std::move(payload));
}

Status AppHandle::emit_to(std::string_view label, std::string_view event, Json payload) const {
  return core_->emit(label, event, std::move(payload));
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

// The task captures the shared core, not this handle, which may be gone by the time the loop runs
// it.
void AppHandle::rebuild_menu() const {
  core_->run_on_main_thread([core = core_] { core->rebuild_menu(); });
}

void AppHandle::run_on_main_thread(std::function<void()> task) const {
  core_->run_on_main_thread(std::move(task));
}

void AppHandle::run_on_main_thread_after(std::chrono::milliseconds delay, std::function<void()> task) const {
  core_->run_on_main_thread_after(delay, std::move(task));
}

bool AppHandle::on_main_thread() const {
  return core_->on_main_thread();
}

void AppHandle::invoke(std::string window, std::string name, Json args,
                       std::function<void(Result<Json>)> on_answer) const {
  // The responder copies the name here, before the call below moves it away. An empty on_answer is
  // allowed and drops the answer.
  Responder responder(name, [on_answer = std::move(on_answer)](Result<Json> answer) {
    if (!on_answer) return;
    // An answer may carry raw JSON text; it is parsed here so that the callback gets an ordinary
    // value. If parsing fails, that error becomes the answer.
    if (answer)
      if (const auto raw = raw_text(*answer)) answer = json_policy::parse(*raw);
    on_answer(std::move(answer));
  });
  core_->invoke(std::move(window), std::move(name), std::move(args), true, std::move(responder));
}

// Unlike a handle, the returned reference does not keep the core alive, so keep a handle for later
// use.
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
// The destructor and moves are defaulted here, where State is complete, because unique_ptr cannot
// delete an incomplete type. A moved-from Builder holds no state, and its setters must not be
// called.
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::single_instance(
    std::function<void(const AppHandle&, std::vector<std::string> argv, std::string cwd)> callback) {
  state_->setup.single_instance = std::move(callback);
  // A separate flag records the request, so it stands even when the callback is empty.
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
// Setters that take a value assign it, so a second call replaces the first.
Builder& Builder::updater(UpdaterOptions options) {
  state_->setup.updater = std::move(options);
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
Builder& Builder::ipc_body_limits(IpcBodyLimits limits) {
  state_->setup.ipc_body_limits = std::move(limits);
  return *this;
}
Builder& Builder::args(std::vector<std::string> argv) {
  state_->setup.args = std::move(argv);
  return *this;
}

// The backend is made from a reference to the core, so the core comes first. The backend must be
// set before core->build(), since the setup hook run there may ask a handle for opener(), which
// goes through it. The setup is passed on by move, so use a new Builder for another build, even
// after a failure.
Result<App> Builder::build(Context context, BackendKind backend) {
  auto core = std::make_shared<AppCore>(std::move(context), std::move(state_->setup));
  if (backend == BackendKind::Gtk)
    core->set_backend(make_gtk_backend(*core));
  else
    core->set_backend(make_headless_backend(*core));
  CORVI_TRY_STATUS(core->build());
  return App(std::move(core));
}

// ---------------------------------------------------------------- App

AppHandle App::handle() const {
  // The handle shares ownership, so the core stays alive even if this App object is destroyed
  // first.
  return AppHandle(core_);
}

int App::run(std::function<void(const AppHandle&, const RunEvent&)> on_event) {
  return core_->run(std::move(on_event));
}

}  // namespace framework
