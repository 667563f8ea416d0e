#pragma once
// A broken invariant prints what broke and aborts; libFuzzer keeps the input
// that did it as a crash.

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "common/log.h"

#define FUZZ_CHECK(condition, ...)                                              \
  do {                                                                          \
    if (!(condition)) fuzz_check::broken(#condition, fmt::format(__VA_ARGS__)); \
  } while (false)

namespace fuzz_check {

[[noreturn]] inline void broken(const char* condition, const std::string& detail) {
  logging::linef("invariant broken: {}: {}", condition, detail);
  std::abort();
}

}  // namespace fuzz_check
