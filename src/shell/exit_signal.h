#pragma once
// Termination signals turned into the application's normal exit: the handler
// only sets a flag, and a watcher thread that polls it asks for the exit from
// ordinary code.

#include <atomic>
#include <chrono>
#include <functional>

#include "common/result.h"

namespace process_util {

// Set by the first SIGTERM or SIGINT; never cleared.
extern std::atomic<bool> EXIT_SIGNAL;

// The signal handler: sets EXIT_SIGNAL and nothing else (async-signal-safe).
void exit_signal(int signal) noexcept;

struct ExitSignalConfig {
  std::chrono::milliseconds poll_interval{50};
};

// Installs exit_signal for SIGTERM and SIGINT, then starts a detached watcher
// that runs `action` once EXIT_SIGNAL is set. Fails with the system's error
// when a handler cannot be installed; a watcher that cannot start is fatal.
Status on_exit_signal(std::function<void()> action, ExitSignalConfig config = {});

}  // namespace process_util
