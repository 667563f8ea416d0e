/*
 * Carries a signal over to ordinary code through one atomic flag: the handler sets it, and a
 * detached thread sees it at its next poll, runs the action once and ends.
 */
#include "shell/exit_signal.h"

#include <csignal>
#include <system_error>
#include <thread>
#include <utility>

#include "shell/fatal.h"

namespace process_util {

std::atomic<bool> EXIT_SIGNAL{false};

void exit_signal(int /*signal*/) noexcept {
  EXIT_SIGNAL.exchange(true);
}

Status on_exit_signal(std::function<void()> action, ExitSignalConfig config) {
  for (const int signal : {SIGTERM, SIGINT}) {
    if (std::signal(signal, exit_signal) == SIG_ERR) return fail(errno_text());
  }
  try {
    std::thread([action = std::move(action), config] {
      // A signal that arrives before this thread runs is not lost, because the flag stays set.
      while (!EXIT_SIGNAL.load())
        std::this_thread::sleep_for(config.poll_interval);
      action();
    }).detach();
  } catch (const std::system_error&) {
    fatal::panic("failed to spawn thread");
  }
  return {};
}

}  // namespace process_util
