#pragma once
// A display for real windows in tests and benchmarks.

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <tuple>

#include "common/subprocess.h"

namespace test_support {

// A private Xvfb started for the life of the object, whatever DISPLAY said:
// on a display shared with other runs, another window over ours takes the
// pointer's focus (there is no window manager to give it back) and the
// global shortcut is already taken, so a window would behave unlike the one
// a user has.
//
// The number is named here, not left to Xvfb's own choice: that choice finds
// a number free by its abstract socket, which belongs to the network
// namespace, so a benchmark in a namespace of its own always found :0 free
// and took over /tmp/.X11-unix/X0, which is how the web processes reach the
// server from their sandbox; a web process started after that met another
// program's server or none. Numbers from 100 up, from the process id, stay
// clear of where such choices land; one whose socket file exists is passed
// over, and a server whose number is taken in our own namespace ends at once
// and the next is tried. Xvfb writes the number on our pipe once it takes
// connections (-displayfd), so nobody connects before the server listens.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    const int first = 100 + static_cast<int>(::getpid() % 800);
    for (int number = first; number < first + 100 && !server_; ++number) {
      const std::string name = std::to_string(number);
      if (::access(("/tmp/.X11-unix/X" + name).c_str(), F_OK) == 0) continue;
      auto server = subprocess::spawn({.argv = {"Xvfb", ":" + name, "-displayfd", "1", "-screen", "0",
                                                "1920x1080x24", "-nolisten", "tcp"},
                                       .out = subprocess::Stdio::Pipe,
                                       .err = subprocess::Stdio::Null});
      if (!server) {
        error_ = server.error().message();
        return;
      }
      // A busy machine can take many seconds to start a server; one that
      // ends without a line found its number taken.
      if (read_line(server->stdout_fd().get(), std::chrono::seconds(60)) != name) {
        std::ignore = server->kill();
        continue;
      }
      server_.emplace(std::move(*server));
      ::setenv("DISPLAY", (":" + name).c_str(), 1);
      subprocess::keep_environment();
    }
    if (!server_) error_ = "no Xvfb started on a display number of its own";
  }
  // Ended with a signal it handles, so it takes its socket away.
  ~VirtualDisplay() {
    if (!server_) return;
    std::ignore = server_->signal(SIGTERM);
    std::ignore = server_->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  }
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // Why no private display could be started; empty when there is a display.
  const std::string& error() const { return error_; }

 private:
  // The first line written on `fd` without its newline; empty when none came
  // in time or the writer closed its end first.
  static std::string read_line(int fd, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string line;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
      const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
      if (polled < 0 && errno == EINTR) continue;
      if (polled <= 0) return {};
      char byte = 0;
      const ssize_t got = ::read(fd, &byte, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return {};
      if (byte == '\n') return line;
      line += byte;
    }
  }

  std::optional<subprocess::Child> server_;
  std::string error_;
};

// The display every real window of this test binary opens on.
inline VirtualDisplay& shared_display() {
  static VirtualDisplay instance;
  return instance;
}

}  // namespace test_support
