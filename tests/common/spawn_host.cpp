// A host for the child-lifetime test: starts `sleep` from a thread that ends
// at once, prints the child's pid, and waits to be killed.
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <thread>

#include "common/subprocess.h"

int main() {
  std::optional<subprocess::Child> child;
  std::thread([&] {
    auto started = subprocess::spawn({.argv = {"sleep", "30"}});
    if (started) child.emplace(std::move(*started));
  }).join();
  if (!child) return 1;
  std::printf("%d\n", static_cast<int>(child->pid()));
  std::fflush(stdout);
  for (;;)
    ::pause();
}
