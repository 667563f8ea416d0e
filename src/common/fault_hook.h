#pragma once
// Named steps of the writes that must survive a failure at any point (backup
// rotation, installs): tests fail a chosen step to see what a crash or a full
// disk there leaves behind. Nothing sets a hook outside tests, and then every
// step passes.

#include <functional>
#include <string_view>

#include "common/result.h"

namespace fault_hook {

using Hook = std::function<Status(std::string_view step)>;

// Replaces the hook; an empty one lets every step pass.
void set(Hook hook);

// What the hook answers for `step`, success without one.
Status at(std::string_view step);

}  // namespace fault_hook
