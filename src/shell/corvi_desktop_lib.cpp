#include "shell/corvi_desktop_lib.h"

#include <pthread.h>

#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "framework/context.h"
#include "shell/commands.h"
#include "shell/dispatcher.h"
#include "shell/exit_signal.h"
#include "shell/fatal.h"
#include "common/web_url.h"
#include "shell/windows.h"
#include "storage/commands.h"

namespace corvi_desktop_lib {
namespace {

// The context embeds the whole interface; building it takes more stack than
// the main thread may have to spare.
constexpr std::size_t kContextStackBytes = std::size_t{8} * 1024 * 1024;

void spawn_detached(std::function<void()> work) {
  try {
    std::thread(std::move(work)).detach();
  } catch (const std::system_error&) {
    fatal::panic("failed to spawn thread");
  }
}

// Every text parsed as a URL; fails on the first that is not one.
Result<std::vector<web_url::Url>> parse_urls(const std::vector<std::string>& texts) {
  std::vector<web_url::Url> urls;
  urls.reserve(texts.size());
  for (const std::string& text : texts) {
    auto url = web_url::parse(text);
    if (!url) return fail(std::move(url.error()));
    urls.push_back(std::move(*url));
  }
  return urls;
}

}  // namespace

framework::Context context() {
  struct Job {
    std::optional<Result<framework::Context>> context;
    std::string panic;
  } job;
  pthread_attr_t attributes;
  ::pthread_attr_init(&attributes);
  ::pthread_attr_setstacksize(&attributes, kContextStackBytes);
  pthread_t thread;
  const int created = ::pthread_create(
      &thread, &attributes,
      [](void* argument) -> void* {
        auto& job = *static_cast<Job*>(argument);
        try {
          job.context = framework::generate_context();
        } catch (const std::exception& error) {
          job.panic = error.what();
        } catch (...) {
          job.panic = "unknown exception";
        }
        return nullptr;
      },
      &job);
  ::pthread_attr_destroy(&attributes);
  if (created != 0) fatal::panic("unable to create thread with 8MiB stack");
  ::pthread_join(thread, nullptr);
  if (job.context && !*job.context) job.panic = job.context->error();
  if (!job.panic.empty())
    fatal::panic(fmt::format("creating the generated application context panicked: {}", job.panic));
  return std::move(**job.context);
}

Result<CommandTable> command_table() {
  CommandTable table;
  // One line per subsystem, each registering from its own commands.cpp.
  for (Status (*register_commands)(CommandTable&) : {shell::register_commands, storage::register_commands}) {
    if (Status registered = register_commands(table); !registered) return fail(std::move(registered.error()));
  }
  return table;
}

void run_startup_worker(const StartupSteps& steps) {
  if (steps.initialize_storage) {
    if (const Status initialized = steps.initialize_storage(); !initialized)
      fmt::print(stderr, "Corvi: storage initialization failed: {}\n", initialized.error());
  }
  if (steps.refresh_ae_panel) {
    const Result<bool> refreshed = steps.refresh_ae_panel();
    if (!refreshed) {
      fmt::print(stderr, "Corvi: AE panel refresh before runtime start failed: {}\n", refreshed.error());
    } else if (*refreshed) {
      fmt::print(stderr, "Corvi: refreshed the installed AE panel before starting the runtime.\n");
    }
  }
  if (steps.start_runtime) steps.start_runtime();
}

void on_deep_link_payload(const framework::AppHandle& app, std::string_view payload,
                          const windows::Config& config) {
  const auto parsed = json_policy::parse(payload);
  if (!parsed) return;
  const auto texts = json_policy::read<std::vector<std::string>>(*parsed);
  if (!texts) return;
  const auto urls = parse_urls(*texts);
  if (!urls) return;
  windows::emit_deep_link_urls(app, *urls, config);
}

Status setup(const framework::AppHandle& app, const windows::Config& config) {
  // The project-files store is initialised first, once it is part of the
  // application: corvi_files::init(app) registers CorviFilesState and starts
  // the Dock mirror's poll; its error ends start-up.

  if (Status installed = process_util::on_exit_signal([app] { app.exit(0); }); !installed) return installed;

  auto opened_with = app.deep_links().get_current();
  if (!opened_with) return fail(std::move(opened_with.error()));
  if (!opened_with->empty()) {
    // A start-up URL that is not a URL at all is dropped; the others go on.
    std::vector<web_url::Url> urls;
    for (const std::string& text : *opened_with) {
      if (auto url = web_url::parse(text)) urls.push_back(std::move(*url));
    }
    windows::emit_deep_link_urls(app, urls, config);
  }
  app.deep_links().on_open_url(
      [app, config](std::string_view payload) { on_deep_link_payload(app, payload, config); });

  // The shared state of the two Node.js children is registered here, each
  // once its subsystem is part of the application: the HarnessManager behind
  // HarnessState (harness sidecar channel), then build_sidecar(app) behind
  // SidecarState (runtime supervisor, not started here).

  // Its steps join as their subsystems do: corvi_files::initialize_storage,
  // refresh_installed_cep_before_runtime(app), and the runtime supervisor's
  // one start.
  spawn_detached([steps = StartupSteps{}] { run_startup_worker(steps); });
  return {};
}

void on_run_event(const framework::AppHandle& app, const framework::RunEvent& event) {
  switch (event.kind) {
    case framework::RunEventKind::Exit:
      // Both children stop here, in this order, blocking the loop until they
      // have: HarnessManager::shutdown when HarnessState is registered, then
      // SidecarManager::shutdown_blocking when SidecarState is.
      break;
    case framework::RunEventKind::Reopen:
      windows::show_main_window(app);
      break;
    case framework::RunEventKind::Ready:
      break;
  }
}

Result<framework::Builder> builder(const windows::Config& config) {
  auto table = command_table();
  if (!table) return fail(std::move(table.error()));
  framework::Builder builder;
  // A second launch only brings the main window forward; its links arrive
  // through the deep-link service.
  builder
      .single_instance([](const framework::AppHandle& app, std::vector<std::string> /*argv*/,
                          std::string /*cwd*/) { windows::show_main_window(app); })
      .deep_links()
      .dialogs()
      .global_shortcuts()
      .opener()
      .updater()
      .menu(windows::build_menu)
      .on_menu_event(windows::on_menu_event)
      .setup([config](const framework::AppHandle& app) { return setup(app, config); })
      .invoke_handler(dispatcher::handler(std::make_shared<const CommandTable>(std::move(*table))));
  return builder;
}

Result<framework::App> build(framework::BackendKind backend, const windows::Config& config) {
  framework::Context built_context = context();
  auto configured = builder(config);
  if (!configured) return fail(std::move(configured.error()));
  return configured->build(std::move(built_context), backend);
}

int run() {
  auto app = build(framework::BackendKind::Gtk);
  if (!app) fatal::panic(fmt::format("error while building Corvi desktop app: {}", app.error()));
  return app->run(on_run_event);
}

}  // namespace corvi_desktop_lib
