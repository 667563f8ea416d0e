#pragma once
// Start-up failures that leave nothing to run: one line on standard error and
// the process ends at once with status 101, without running the destructors
// of objects other threads may still use.

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace fatal {

[[noreturn]] inline void panic(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::_Exit(101);
}

}  // namespace fatal
