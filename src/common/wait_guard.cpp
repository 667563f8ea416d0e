/*
 * Keeps a per-thread name that doubles as the mark, so marking one thread leaves the others
 * unaffected.
 */
#include "common/wait_guard.h"

#include <cstdlib>

#include "common/log.h"

namespace wait_guard {
namespace {

thread_local std::string_view marked_as;

}  // namespace

void forbid_waiting_here(std::string_view thread_name) {
  // An empty name would read as no mark, so "marked" stands in for it.
  marked_as = thread_name.empty() ? std::string_view("marked") : thread_name;
}

void allow_waiting_here() {
  marked_as = {};
}

bool waiting_forbidden() {
  return !marked_as.empty();
}

void check([[maybe_unused]] std::string_view what) {
#ifndef NDEBUG
  if (marked_as.empty()) return;
  logging::linef("Corvi: {} would block the {} thread", what, marked_as);
  std::abort();
#endif
}

}  // namespace wait_guard
