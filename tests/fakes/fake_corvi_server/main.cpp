// fake-corvi-server [--port N] [--password TEXT]: the stand-in Corvi-Server on
// 127.0.0.1, for running the application without a real server. It prints
// the demo account and its password, and runs until stopped.

#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>

#include "fakes/fake_corvi_server/fake_corvi_server.h"

int main(int argc, char** argv) {
  fake_corvi_server::Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--port") {
      options.port = std::stoi(argv[i + 1]);
    } else if (flag == "--password") {
      options.demo_code = argv[i + 1];
    } else {
      std::fprintf(stderr, "usage: fake-corvi-server [--port N] [--password TEXT]\n");
      return 2;
    }
  }
  options.say = [](const std::string& line) {
    std::printf("fake-corvi-server: %s\n", line.c_str());
    std::fflush(stdout);
  };
  // SIGINT and SIGTERM stop the server through the wait below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  fake_corvi_server::FakeCorviServer server(options);
  if (!server.running()) {
    std::fprintf(stderr, "fake-corvi-server: port %d is not free\n", options.port);
    return 1;
  }
  int received = 0;
  sigwait(&signals, &received);
  server.stop();
  return 0;
}
