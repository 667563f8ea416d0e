#pragma once
// The headless backend: its own thread stands in for the event loop; windows
// are records of their state and load no page.

#include <memory>

#include "framework/app_core.h"

namespace framework {

std::unique_ptr<Backend> make_headless_backend(AppCore& core);

}  // namespace framework
