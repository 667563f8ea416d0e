#pragma once
// A subsystem's state as its users reach it.

#include <memory>

#include "framework/app.h"

namespace framework {

// The registered state of type T; a default one is registered first when none
// is (of two racing registrations the first wins, and both callers get it).
template <class T>
std::shared_ptr<T> state_or_default(const AppHandle& app) {
  if (auto found = app.try_state<T>()) return found;
  app.manage(std::make_shared<T>());
  return app.try_state<T>();
}

}  // namespace framework
