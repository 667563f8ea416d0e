/*
 * Words the failures that run_on and Pending::get report for a task that threw or never ran.
 */
#include "common/blocking.h"

#include <fmt/format.h>

namespace blocking_detail {

std::string task_failure(std::string_view cause) {
  return fmt::format("background task failed: {}", cause);
}

std::string current_exception_text() {
  try {
    // Rethrows the exception being handled to learn its type, so call this only inside a catch
    // block; elsewhere it ends the program.
    throw;
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown exception";
  }
}

std::string dropped_task_failure() {
  return task_failure("the task was dropped before it ran");
}

}  // namespace blocking_detail
