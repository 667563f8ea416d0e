#include "storage/renderer_log.h"

#include <cstdio>
#include <initializer_list>
#include <string>

#include "common/text.h"

namespace renderer_log {
namespace {

constexpr std::size_t kMaxChars = 500;

bool acceptable(std::string_view line, std::initializer_list<std::string_view> prefixes) {
  bool prefixed = false;
  for (const std::string_view prefix : prefixes)
    prefixed = prefixed || line.starts_with(prefix);
  return prefixed && line.find_first_of("\r\n") == std::string_view::npos &&
         text::char_count(line) <= kMaxChars;
}

// The line and its line feed in one write under the stream's lock, so lines
// of concurrent callers never mix.
void write_line(std::string_view line) {
  std::string out(line);
  out.push_back('\n');
  ::flockfile(stderr);
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
  ::funlockfile(stderr);
}

}  // namespace

Status renderer_log_error(std::string_view line) {
  if (!acceptable(line, {"CORVI_RENDERER_ERROR ", "CORVI_RENDERER_DIAG "}))
    return fail("Invalid renderer error log");
  write_line(line);
  return {};
}

Status perf_log_turn(std::string_view line) {
  if (!acceptable(line, {"CORVI_PERF_TURN "})) return fail("Invalid turn performance log");
  write_line(line);
  return {};
}

}  // namespace renderer_log
