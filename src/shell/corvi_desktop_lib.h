#pragma once
// The desktop application assembled from every subsystem: its command table,
// its start-up (context, framework services, setup hook) and its shutdown.

#include <functional>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "framework/app.h"
#include "framework/command_table.h"
#include "framework/subsystem.h"
#include "shell/windows.h"

namespace corvi_desktop_lib {

// The process's first step, before any thread or child: starts libvips, which
// sets an environment variable as it starts, then keeps the environment the
// children inherit. If libvips cannot start, only the picture commands fail,
// each saying why. Safe to call again.
void start_process();

// Every subsystem of the application, in the order they register their
// commands, start in set-up and stop at exit.
const std::vector<framework::Subsystem>& subsystems();

// Every command of the application, each registered by its own subsystem.
Result<CommandTable> command_table();

// The start-up worker's steps, each set once the subsystem that provides it
// is part of the application; a step left unset is skipped.
struct StartupSteps {
  // Removes the work folders that interrupted updates and installs left.
  std::function<void()> sweep_leftovers;
  // Creates and refreshes the system tree.
  std::function<Status()> initialize_storage;
  // Reinstalls an installed After Effects panel that is stale; true when it did.
  std::function<Result<bool>()> refresh_ae_panel;
  // Claims the runtime supervisor's one start and spawns it.
  std::function<void()> start_runtime;

  // Whether there is any step to run.
  bool any() const { return sweep_leftovers || initialize_storage || refresh_ae_panel || start_runtime; }
};

// Runs the steps in order; a failing step is reported on standard error as a
// "Corvi: " line and the next one still runs.
void run_startup_worker(const StartupSteps& steps);

// The setup hook: signal handling, deep links, shared state and the start-up
// worker (a thread of its own, started only when it has a step to run). Runs
// on the event-loop thread while the application is built.
Status setup(const framework::AppHandle& app, const windows::Config& config = {});

// Acts on the loop's exit (stops the Node.js children) and on reopen (shows
// the main window).
void on_run_event(const framework::AppHandle& app, const framework::RunEvent& event);

// Hands a "URLs opened while running" payload (a JSON array of URL texts) to
// the deep-link forwarding; an unreadable payload is ignored.
void on_deep_link_payload(const framework::AppHandle& app, std::string_view payload,
                          const windows::Config& config = {});

// The application context; a failure to build it ends the process with
// status 101.
framework::Context context();

// The builder with what run() registers: the framework services, the menu and
// its handler, the setup hook and the dispatcher over the command table.
Result<framework::Builder> builder(const windows::Config& config = {});

// The application built on `backend` as run() builds it.
Result<framework::App> build(framework::BackendKind backend, const windows::Config& config = {});

// Builds and runs the desktop application until it exits; the loop's exit
// code. A failure to build ends the process.
int run();

}  // namespace corvi_desktop_lib
