#pragma once
// A display for real windows in tests and benchmarks.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "common/subprocess.h"

namespace test_support {

// A display for windows: the one in DISPLAY, or a private Xvfb started for
// the life of the object.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    const char* display = std::getenv("DISPLAY");
    if (display != nullptr && display[0] != '\0') return;
    // The first free display number; another run may take the same one at
    // the same moment, and then this server stops and the next number is tried.
    for (int number = 90; number < 190; ++number) {
      const std::string lock = fmt::format("/tmp/.X{}-lock", number);
      const std::string socket = fmt::format("/tmp/.X11-unix/X{}", number);
      if (std::filesystem::exists(lock) || std::filesystem::exists(socket)) continue;
      auto server = subprocess::spawn(
          {.argv = {"Xvfb", fmt::format(":{}", number), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"},
           .out = subprocess::Stdio::Null,
           .err = subprocess::Stdio::Null});
      if (!server) return;
      // A busy machine can take many seconds to start a server.
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (std::chrono::steady_clock::now() < limit) {
        auto ended = server->try_wait();
        if (!ended || *ended) break;
        // The lock names the server that owns the display: ours, or another
        // run's that got there first (ours then gives up on this number).
        if (std::filesystem::exists(socket)) {
          if (owner(lock) != server->pid()) break;
          server_.emplace(std::move(*server));
          ::setenv("DISPLAY", fmt::format(":{}", number).c_str(), 1);
          subprocess::keep_environment();
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }
  ~VirtualDisplay() {
    if (server_) std::ignore = server_->kill();
  }

 private:
  static pid_t owner(const std::string& lock) {
    std::ifstream in(lock);
    pid_t pid = 0;
    in >> pid;
    return pid;
  }

  std::optional<subprocess::Child> server_;
};

}  // namespace test_support
