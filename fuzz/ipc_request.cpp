// A call from a page as the bridge hands it on (origin, window, command path,
// body) through the permission check of a headless application: a call
// reaches the application only when its window is granted the command and the
// page is the application's own, every other call is refused with the ACL
// text, and every call is answered once.
//
// Input: the page's origin, the window label and the request path on the
// first three lines, the body after them.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/channels.h"
#include "common/json_policy.h"
#include "framework/app.h"
#include "framework/app_core.h"
#include "framework/context.h"
#include "support/fuzz_check.h"
#include "support/temp_tree.h"

namespace {

using framework::AppHandle;
using framework::CommandCall;

// The application's commands and the windows granted them.
constexpr std::string_view kAppCommands[] = {"fuzz_echo", "fuzz_other"};
constexpr std::string_view kGrantedWindows[] = {"main", "quick-*"};

framework::Context context() {
  framework::Manifest app{std::string(framework::kAppManifestKey), {}, {}};
  app.permissions.push_back({"allow-fuzz", {std::begin(kAppCommands), std::end(kAppCommands)}, {}, {}});
  std::vector<framework::Manifest> manifests = framework::framework_manifests();
  manifests.push_back(std::move(app));
  const framework::Capability capability{"default",
                                         {std::begin(kGrantedWindows), std::end(kGrantedWindows)},
                                         {},
                                         {"allow-fuzz", "window:allow-is-maximized"}};
  auto permissions = framework::PermissionSet::resolve(manifests, {capability});
  if (!permissions) std::abort();

  framework::Context context;
  context.package = {"Corvi Fuzz", "0.1.0", {0, 1, 0, {}, {}}, "app.corvi.fuzz", "", "corvi-fuzz"};
  context.windows = {{.label = "main"}, {.label = "quick-1"}};
  context.permissions = std::move(*permissions);
  return context;
}

// The application, running for the whole fuzz run on its own loop thread.
struct Application {
  Application() {
    // Its standard folders lie in the run's own temporary folder.
    for (const char* variable : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
      ::setenv(variable, temp_tree::root().c_str(), 1);
    framework::Builder builder;
    builder.invoke_handler([](const AppHandle&, CommandCall& call) {
      call.responder.resolve(Json{{"command", call.name}, {"args", call.args}});
      return true;
    });
    auto built = builder.build(context(), framework::BackendKind::Headless);
    if (!built) {
      logging::linef("the fuzz application was not built: {}", built.error());
      std::abort();
    }
    app.emplace(std::move(*built));
    handle = app->handle();
    std::thread([app = &*app] { app->run([](const AppHandle&, const framework::RunEvent&) {}); }).detach();
  }

  std::optional<framework::App> app;
  std::optional<AppHandle> handle;
};

Application& application() {
  static auto* made = new Application();  // outlives every call; the process ends with it
  return *made;
}

std::string_view next_line(std::string_view& rest) {
  const std::size_t end = rest.find('\n');
  const std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line;
}

bool is_app_command(std::string_view command) {
  for (const std::string_view name : kAppCommands)
    if (name == command) return true;
  return false;
}

bool is_granted_window(std::string_view window) {
  for (const std::string_view pattern : kGrantedWindows)
    if (framework::glob_match(pattern, window)) return true;
  return false;
}

// The answers the previous call received, checked again on the next call so
// that a late second answer is seen.
std::shared_ptr<std::atomic<int>> previous_answers;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  application();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (previous_answers) FUZZ_CHECK(previous_answers->load() == 1, "a call was answered twice");

  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const bool own_origin = next_line(rest) == framework::kAppOrigin;
  const std::string window(next_line(rest));
  std::string command = framework::percent_decode(next_line(rest));
  if (command.starts_with('/')) command.erase(0, 1);
  Json args = Json::object();
  if (!rest.empty()) {
    Result<Json> parsed = json_policy::parse(rest);
    if (!parsed) return 0;  // the bridge refuses the body before any check
    args = std::move(*parsed);
  }

  auto answers = std::make_shared<std::atomic<int>>(0);
  auto [sender, receiver] = oneshot::channel<Result<Json>>();
  framework::Responder responder(command, [answers, sender = std::make_shared<oneshot::Sender<Result<Json>>>(
                                                        std::move(sender))](Result<Json> answer) {
    if (answers->fetch_add(1) == 0) sender->send(std::move(answer));
  });
  application().handle->core().invoke(window, command, args, own_origin, std::move(responder));
  if (receiver.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(10)) != WaitStatus::Ready)
    FUZZ_CHECK(false, "`{}` from window `{}` was not answered", command, window);
  const Result<Json> answer = *receiver.recv();
  previous_answers = answers;

  const bool granted = own_origin && is_granted_window(window);
  if (granted && is_app_command(command)) {
    FUZZ_CHECK(answer && answer->at("command") == command && json_policy::same(answer->at("args"), args),
               "`{}` from window `{}` did not reach the application as sent", command, window);
  } else if (!granted || command != "window:is_maximized") {
    FUZZ_CHECK(!answer && answer.error() == fmt::format("Command {} not allowed by ACL", command),
               "`{}` from window `{}` (own page: {}) is not refused: {}", command, window, own_origin,
               answer ? json_policy::canonical(*answer) : answer.error());
  }
  return 0;
}
