#pragma once
// A network namespace of its own with loopback alone, for a benchmark whose
// program calls a server whose address is fixed in the build: there those
// calls fail at once, the stand-ins on 127.0.0.1 still answer, and nothing
// leaves the machine. Entering one needs root.
//
// Call it before main (a namespace-scope constant) while the process has one
// thread, so every thread and child started later is inside.

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

namespace bench {

inline bool enter_loopback_only_network() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq loopback{};
  std::snprintf(loopback.ifr_name, IFNAMSIZ, "lo");
  const bool up = ::ioctl(fd, SIOCGIFFLAGS, &loopback) == 0 &&
                  (loopback.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &loopback) == 0);
  ::close(fd);
  return up;
}

inline constexpr const char* kNeedsLoopbackOnly =
    "no network namespace of its own (the benchmark runs as root for it)";

}  // namespace bench
