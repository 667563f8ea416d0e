#pragma once
// The fake server (or another peer) in a child process, so that the
// benchmark's own peak memory is what it measures alone. The child ends with
// this process.
//
// Fork it before the benchmark starts the application: a child forked beside
// running threads keeps only the forking one, and a lock another thread held
// at that moment (OpenSSL's random generator's, taken while the application
// starts) stays held in the child for ever. The child then never answers and
// the benchmark hangs, printing nothing. (The one thread a linked library
// starts when it loads takes none of the server's locks.)

#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>

#include "fakes/fake_corvi_server/fake_corvi_server.h"

namespace bench {

// Runs `start` in a child and answers the one line it gave (a URL, say); what
// `start` set going (a listening thread, an object it left alive) serves
// there until this process ends.
inline std::string forked(const std::function<std::string()>& start) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  if (::fork() == 0) {
    ::close(fds[0]);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const std::string line = start() + "\n";
    if (::write(fds[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::_Exit(1);
    ::pause();
    std::_Exit(0);
  }
  ::close(fds[1]);
  std::string line;
  char c = 0;
  while (::read(fds[0], &c, 1) == 1 && c != '\n')
    line.push_back(c);
  ::close(fds[0]);
  if (line.empty()) std::abort();
  return line;
}

// Starts the server with `options` in a child, runs `ready` there once it
// listens and answers the one line `ready` gave.
inline std::string forked_server(
    fake_corvi_server::Options options,
    const std::function<std::string(fake_corvi_server::FakeCorviServer&)>& ready) {
  return forked([&] {
    // Never destroyed: the child is killed with this process.
    auto* server = new fake_corvi_server::FakeCorviServer(std::move(options));
    return ready(*server);
  });
}

}  // namespace bench
