#pragma once
// Termination signals turned into the application's normal exit: the handler
// only sets a flag and wakes a watcher thread, which asks for the exit from
// ordinary code.

#include <atomic>
#include <functional>

#include "common/result.h"

namespace process_util {

// Set by the first SIGTERM or SIGINT; never cleared.
extern std::atomic<bool> EXIT_SIGNAL;

// The signal handler: sets EXIT_SIGNAL and wakes the watcher
// (async-signal-safe).
void exit_signal(int signal) noexcept;

// Installs exit_signal for SIGTERM and SIGINT, then starts a detached watcher
// that sleeps until EXIT_SIGNAL is set and runs `action` once. Fails with the
// system's error when a handler cannot be installed; a watcher that cannot
// start is fatal. Called once per process.
Status on_exit_signal(std::function<void()> action);

}  // namespace process_util
