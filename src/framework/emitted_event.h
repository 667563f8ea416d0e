#pragma once
// One window event as the application emitted it, as event observers see it.

#include <optional>
#include <string>

#include "common/json_policy.h"

namespace framework {

struct EmittedEvent {
  std::optional<std::string> target;  // one window's label; every window when empty
  std::string event;
  Json payload;
};

}  // namespace framework
