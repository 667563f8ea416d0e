#pragma once
// The GTK 3 + WebKitGTK 4.1 backend: real windows with web views.

#include <memory>

#include "framework/app_core.h"

namespace framework {

std::unique_ptr<Backend> make_gtk_backend(AppCore& core);

}  // namespace framework
