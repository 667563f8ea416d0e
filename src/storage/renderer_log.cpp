/*
 * Checks a line against the prefixes its entry point accepts and passes it to the process log, or
 * returns an error without logging it.
 */
#include "storage/renderer_log.h"

#include <initializer_list>
#include <string>

#include "common/log.h"
#include "common/text.h"

namespace renderer_log {
namespace {

constexpr std::size_t kMaxChars = 500;

bool acceptable(std::string_view line, std::initializer_list<std::string_view> prefixes) {
  bool prefixed = false;
  for (const std::string_view prefix : prefixes)
    prefixed = prefixed || line.starts_with(prefix);
  // The count covers the whole line, prefix included: 500 characters pass and 501 fail.
  return prefixed && line.find_first_of("\r\n") == std::string_view::npos &&
         text::char_count(line) <= kMaxChars;
}

}  // namespace

Status renderer_log_error(std::string_view line) {
  if (!acceptable(line, {"CORVI_RENDERER_ERROR ", "CORVI_RENDERER_DIAG "}))
    return fail("Invalid renderer error log");
  logging::line(line);
  return {};
}

Status perf_log_turn(std::string_view line) {
  if (!acceptable(line, {"CORVI_PERF_TURN "})) return fail("Invalid turn performance log");
  logging::line(line);
  return {};
}

}  // namespace renderer_log
