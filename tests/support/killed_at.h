#pragma once
// A kill at one exact step: the work runs in a forked child whose fault hook
// ends the process on the spot (no destructors, no clean-up) when the named
// step comes up for the chosen time.

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <string_view>

#include "common/fault_hook.h"

namespace test_support {

enum class Killed { AtTheStep, NeverReached, ChildFailed };

inline Killed killed_at(std::string_view step, int occurrence, const std::function<void()>& work) {
  const pid_t child = ::fork();
  if (child < 0) return Killed::ChildFailed;
  if (child == 0) {
    int seen = 0;
    fault_hook::set([&, wanted = std::string(step)](std::string_view name) -> Status {
      if (name == wanted && ++seen == occurrence) ::_exit(42);
      return {};
    });
    work();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status)) return Killed::ChildFailed;
  if (WEXITSTATUS(status) == 42) return Killed::AtTheStep;
  return WEXITSTATUS(status) == 0 ? Killed::NeverReached : Killed::ChildFailed;
}

}  // namespace test_support
