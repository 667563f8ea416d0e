#pragma once
// A display for real windows in tests and benchmarks.

#include <poll.h>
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
// a user has. Xvfb picks a free display number itself and writes it on our
// pipe once it takes connections, so two runs starting at the same moment
// never meet and nobody connects before the server listens.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    auto server = subprocess::spawn(
        {.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"},
         .out = subprocess::Stdio::Pipe,
         .err = subprocess::Stdio::Null});
    if (!server) {
      error_ = server.error().message();
      return;
    }
    // A busy machine can take many seconds to start a server.
    const std::string number = read_line(server->stdout_fd().get(), std::chrono::seconds(60));
    if (number.empty()) {
      error_ = "Xvfb named no display within 60 s";
      std::ignore = server->kill();
      return;
    }
    server_.emplace(std::move(*server));
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    subprocess::keep_environment();
  }
  ~VirtualDisplay() {
    if (server_) std::ignore = server_->kill();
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
