#pragma once
// A display for real windows in tests and benchmarks.

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <tuple>

#include "common/subprocess.h"

namespace test_support {

// A private Xvfb started for the life of the object, whatever DISPLAY said:
// on a display shared with other runs, another window over ours takes the
// pointer's focus (there is no window manager to give it back) and the
// global shortcut is already taken, so a window would behave unlike the one
// a user has.
//
// The number is named here, not left to Xvfb's own choice (-displayfd): that
// choice finds a number free by its abstract socket, which belongs to the
// network namespace, so a benchmark in a namespace of its own always found :0
// free and took over /tmp/.X11-unix/X0, which is how the web processes reach
// the server from their sandbox; a web process started after that met
// another program's server or none. A named server holds its number with its
// lock file or ends at once, and the next number is tried; a socket file left
// by a server of another namespace, which holds no lock, is passed over.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    const int first = 100 + static_cast<int>(::getpid() % 800);
    for (int number = first; number < first + 100 && !server_; ++number) {
      const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
      if (::access(socket.c_str(), F_OK) == 0) continue;
      auto server = subprocess::spawn(
          {.argv = {"Xvfb", ":" + std::to_string(number), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"},
           .out = subprocess::Stdio::Null,
           .err = subprocess::Stdio::Null});
      if (!server) {
        error_ = server.error().message();
        return;
      }
      if (!listening(*server, socket)) continue;
      server_.emplace(std::move(*server));
      ::setenv("DISPLAY", (":" + std::to_string(number)).c_str(), 1);
      subprocess::keep_environment();
    }
    if (!server_) error_ = "no Xvfb started on a display number of its own";
  }
  // Ended with a signal it handles, so it takes its lock and socket away.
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
  // Whether `server` takes connections on `socket`; false once it ended (its
  // number was taken). A busy machine can take many seconds to start one,
  // and nothing tells when it listens but trying.
  static bool listening(subprocess::Child& server, const std::string& socket) {
    sockaddr_un address{.sun_family = AF_UNIX, .sun_path = {}};
    socket.copy(address.sun_path, sizeof(address.sun_path) - 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto ended = server.try_wait(); !ended || *ended) return false;
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const bool connected =
          fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
      if (fd >= 0) ::close(fd);
      if (connected) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::ignore = server.kill();
    return false;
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
