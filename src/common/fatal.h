#pragma once
// Start-up failures that leave nothing to run: one line on standard error and
// the process ends at once with status 101, without running the destructors
// of objects other threads may still use.

#include <cstdlib>
#include <string_view>

#include "common/log.h"

namespace fatal {

[[noreturn]] inline void panic(std::string_view message) {
  logging::line(message);
  std::_Exit(101);
}

}  // namespace fatal
