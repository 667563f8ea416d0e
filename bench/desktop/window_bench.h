#pragma once
// What a benchmark that drives the real window through WebDriver needs before
// it starts: a loopback-only network of its own, and a program built with test
// automation. Throws why it cannot run, so the bench fails with that reason.

#include <stdexcept>

#include "loopback_only.h"

namespace bench {

inline void require_window_bench(bool isolated, bool automation) {
  if (!isolated) throw std::runtime_error(kNeedsLoopbackOnly);
  if (!automation)
    throw std::runtime_error(
        "corvi-desktop was built without test automation, so WebDriver cannot drive it: configure "
        "with -DCORVI_TEST_AUTOMATION=ON");
}

}  // namespace bench
