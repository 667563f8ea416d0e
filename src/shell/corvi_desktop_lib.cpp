#include "shell/corvi_desktop_lib.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <ranges>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent/commands.h"
#include "agent/craft_tools.h"
#include "agent/host_executor.h"
#include "backend/commands.h"
#include "common/exit_signal.h"
#include "common/fatal.h"
#include "common/image_layer.h"
#include "common/log.h"
#include "common/subprocess.h"
#include "common/web_url.h"
#include "core_tools/commands.h"
#include "core_tools/core_tools.h"
#include "files/commands.h"
#include "files/corvi_files.h"
#include "framework/subsystem.h"
#include "framework/updater.h"
#include "harness/commands.h"
#include "media/commands.h"
#include "platform/platform.h"
#include "plugins/commands.h"
#include "runtime/cep_install.h"
#include "runtime/commands.h"
#include "runtime/open_project.h"
#include "runtime/runtime_launch.h"
#include "shell/commands.h"
#include "shell/corvi_context.h"
#include "shell/dispatcher.h"
#include "shell/ui_locale.h"
#include "shell/windows.h"
#include "skills/commands.h"
#include "skills/vadudoze.h"
#include "storage/commands.h"

namespace corvi_desktop_lib {
namespace {

// Start-up workers. The exit waits for them, briefly, and joins those that
// ended: their file work and thread-local state must not run into the
// process's teardown.
class StartupWorkers {
 public:
  static StartupWorkers& instance() {
    static auto* const workers = new StartupWorkers;  // outlives every worker
    return *workers;
  }

  void spawn(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    try {
      threads_.emplace_back([this, work = std::move(work)] {
        work();
        std::lock_guard done_lock(mutex_);
        --running_;
        done_.notify_all();
      });
    } catch (const std::system_error&) {
      fatal::panic("failed to spawn thread");
    }
    ++running_;
  }

  void finish(std::chrono::milliseconds limit) {
    std::vector<std::thread> threads;
    bool all_done = false;
    {
      std::unique_lock lock(mutex_);
      all_done = done_.wait_for(lock, limit, [&] { return running_ == 0; });
      threads.swap(threads_);
    }
    // A worker still busy after the exit wait is left to end with the
    // process rather than hold the exit up: it only starts things the exit
    // stops anyway.
    for (std::thread& thread : threads)
      all_done ? thread.join() : thread.detach();  // a late worker ends with the process
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  std::vector<std::thread> threads_;
  int running_ = 0;
};

constexpr std::chrono::seconds kStartupWorkerExitWait{10};

// Every text parsed as a URL; fails on the first that is not one.
Result<std::vector<web_url::Url>> parse_urls(const std::vector<std::string>& texts) {
  std::vector<web_url::Url> urls;
  urls.reserve(texts.size());
  for (const std::string& text : texts) {
    CORVI_TRY(url, web_url::parse(text));
    urls.push_back(std::move(url));
  }
  return urls;
}

// What the harness channel takes from the runtime commands and the files store.
harness::Neighbours harness_neighbours() {
  harness::Neighbours neighbours;
  neighbours.runtime_launch = [](const framework::AppHandle& app) -> Result<harness_sidecar::RuntimeLaunch> {
    CORVI_TRY(launch, runtime_launch::resolve_runtime_launch(app));
    return harness_sidecar::RuntimeLaunch{std::move(launch.program), std::move(launch.args.front())};
  };
  // A session starts whether or not After Effects can say which project is
  // open; the project files then stay with the project known before.
  neighbours.refresh_project = [](const framework::AppHandle& app) -> Status {
    if (const Status refreshed = corvi_files::refresh_corvi_files_project(app); !refreshed)
      logging::linef("Corvi: the open AE project is unknown: {}", refreshed.error());
    return {};
  };
  neighbours.ensure_system_dirs = [](const framework::AppHandle& app,
                                     const std::optional<std::string>& account_id) -> Result<Json> {
    CORVI_TRY(paths, corvi_files::initialize_storage(app, account_id));
    return paths.to_json();
  };
  neighbours.host_executor = harness_execution::executor;
  return neighbours;
}

// libvips sets an environment variable as it starts. If it cannot start, only
// the picture commands fail, each saying why.
void start_image_layer() {
  if (const auto vips = image_layer::linked(); !vips) logging::linef("Corvi: {}", vips.error());
}

}  // namespace

framework::Context context() {
  auto built = corvi_context::generate();
  if (!built)
    fatal::panic(fmt::format("creating the generated application context panicked: {}", built.error()));
  return std::move(*built);
}

const std::vector<framework::Subsystem>& subsystems() {
  static const std::vector<framework::Subsystem> list = {
      {.name = "shell", .register_commands = shell::register_commands, .start = shell::start},
      // First to start of those that run children, so last to stop: its stop waits
      // for the runtime to exit.
      {.name = "runtime",
       .register_commands = runtime_commands::register_commands,
       .start =
           [](const framework::AppHandle& app) {
             return runtime_launch::start(app, ui_locale::runtime_locale_env);
           },
       .stop = runtime_launch::stop},
      {.name = "files",
       .register_commands = corvi_files::register_commands,
       .start =
           [](const framework::AppHandle& app) {
             return corvi_files::init(app, corvi_files::OpenProject{open_project::current_memory_project,
                                                                    open_project::reported_project});
           },
       .stop = corvi_files::shutdown},
      {.name = "harness",
       .register_commands = harness::register_commands,
       .start = [](const framework::AppHandle& app) { return harness::start(app, harness_neighbours()); },
       .stop = harness::stop},
      {.name = "storage", .register_commands = storage::register_commands, .start = storage::start},
      {.name = "backend", .register_commands = backend::register_commands},
      {.name = "skills",
       .register_commands = skills::register_commands,
       .start = skills::start,
       .stop = skills::stop},
      {.name = "plugins", .register_commands = plugins::register_commands, .start = plugins::start},
      {.name = "media", .register_commands = media::register_commands},
      {.name = "core_tools", .register_commands = core_tools::register_commands},
      {.name = "agent", .register_commands = agent::register_commands, .start = agent::start},
  };
  return list;
}

Result<CommandTable> command_table() {
  CommandTable table;
  for (const framework::Subsystem& subsystem : subsystems())
    CORVI_TRY_STATUS(subsystem.register_commands(table));
  return table;
}

void run_startup_worker(const StartupSteps& steps) {
  if (steps.sweep_leftovers) steps.sweep_leftovers();
  if (steps.initialize_storage) {
    if (const Status initialized = steps.initialize_storage(); !initialized)
      logging::linef("Corvi: storage initialization failed: {}", initialized.error());
  }
  if (steps.refresh_ae_panel) {
    const Result<bool> refreshed = steps.refresh_ae_panel();
    if (!refreshed) {
      logging::linef("Corvi: AE panel refresh before runtime start failed: {}", refreshed.error());
    } else if (*refreshed) {
      logging::line("Corvi: refreshed the installed AE panel before starting the runtime.");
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
  for (const framework::Subsystem& subsystem : subsystems()) {
    if (subsystem.start) CORVI_TRY_STATUS(subsystem.start(app));
  }

  CORVI_TRY_STATUS(process_util::on_exit_signal([app] { app.exit(0); }));

  CORVI_TRY(opened_with, app.deep_links().get_current());
  if (!opened_with.empty()) {
    // A start-up URL that is not a URL at all is dropped; the others go on.
    std::vector<web_url::Url> urls;
    for (const std::string& text : opened_with) {
      if (auto url = web_url::parse(text)) urls.push_back(std::move(*url));
    }
    windows::emit_deep_link_urls(app, urls, config);
  }
  app.deep_links().on_open_url(
      [app, config](std::string_view payload) { on_deep_link_payload(app, payload, config); });

  const auto runtime = runtime_launch::sidecar(app);
  const StartupSteps steps{
      .sweep_leftovers =
          [app] {
            if (const auto installed = framework::UpdaterOptions::for_running_executable())
              framework::sweep_update_work_folders(installed->install_dir);
            if (const auto app_data = app.paths().app_data_dir()) vadudoze::sweep_downloads(*app_data);
          },
      .initialize_storage = [app]() -> Status {
        CORVI_TRY_STATUS(corvi_files::initialize_storage(app, std::nullopt));
        return {};
      },
      .refresh_ae_panel = [app] { return cep_install::refresh_installed_cep_before_runtime(app); },
      .start_runtime = [runtime] { runtime->start_in_background(); },
  };
  if (steps.any()) StartupWorkers::instance().spawn([steps] { run_startup_worker(steps); });
  return {};
}

void on_run_event(const framework::AppHandle& app, const framework::RunEvent& event) {
  switch (event.kind) {
    case framework::RunEventKind::Exit:
      StartupWorkers::instance().finish(kStartupWorkerExitWait);
      // In reverse order of start: each stops before what it was started on.
      for (const framework::Subsystem& subsystem : subsystems() | std::views::reverse) {
        if (subsystem.stop) subsystem.stop(app);
      }
      break;
    case framework::RunEventKind::Reopen:
      windows::show_main_window(app);
      break;
    case framework::RunEventKind::Ready:
      break;
  }
}

// The web engine's processes take the environment as it is when they start,
// after keep_environment() has taken the one our own children get. Their C
// heap holds the raster and texture buffers of the software graphics path:
// with glibc's sliding threshold, a large buffer freed once is served from the
// heap afterwards, whose pages then stay resident for good; at a fixed
// threshold each large buffer is a mapping of its own, returned when freed.
// A setting of the user's own is left as it is.
namespace {
void tune_web_engine_heap() {
  ::setenv("GLIBC_TUNABLES", "glibc.malloc.mmap_threshold=131072", 0);
}
}  // namespace

void start_process() {
  start_image_layer();
  subprocess::keep_environment();
  tune_web_engine_heap();
}

Result<framework::Builder> builder(const windows::Config& config) {
  // libvips before anything the application starts; the programs have started
  // it already, with the environment kept, in start_process().
  start_image_layer();
  CORVI_TRY(table, command_table());
  framework::Builder builder;
  // A second launch only brings the main window forward; its links arrive
  // through the deep-link service.
  builder
      .single_instance([](const framework::AppHandle& app, std::vector<std::string> /*argv*/,
                          std::string /*cwd*/) { windows::show_main_window(app); })
      .deep_links()
      .dialogs()
      .global_shortcuts()
      .opener();
  // Without a known installation folder there is nothing to update; the
  // update commands then say the updater is not configured.
  if (auto installed = framework::UpdaterOptions::for_running_executable())
    builder.updater(std::move(*installed));
  builder.menu(windows::build_menu)
      .on_menu_event(windows::on_menu_event)
      .setup([config](const framework::AppHandle& app) { return setup(app, config); })
      .ipc_body_limits(table.body_limits())
      .invoke_handler(dispatcher::handler(std::make_shared<const CommandTable>(std::move(table))));
  return builder;
}

Result<framework::App> build(framework::BackendKind backend, const windows::Config& config) {
  framework::Context built_context = context();
  CORVI_TRY(configured, builder(config));
  return configured.build(std::move(built_context), backend);
}

int run() {
  // The diagnostics are kept from the first line on, not only on a terminal.
  if (const auto logs = platform::logs_dir(); !logs) {
    logging::linef("Corvi: no log file: {}", logs.error());
  } else if (const Status opened = logging::open_file(*logs / "corvi-desktop.log"); !opened) {
    logging::linef("Corvi: no log file: {}", opened.error());
  }
  int code = 0;
  {
    auto app = build(framework::BackendKind::Gtk);
    if (!app) fatal::panic(fmt::format("error while building Corvi desktop app: {}", app.error()));
    code = app->run(on_run_event);
  }
  // The application is gone, its children stopped: start the installed release.
  if (const Status restarted = framework::exec_pending_restart(); !restarted)
    logging::linef("Corvi: restart after update failed: {}", restarted.error());
  return code;
}

}  // namespace corvi_desktop_lib
