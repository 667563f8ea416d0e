#pragma once
// Per-session harness traces.

#include <string_view>

namespace harness_trace {

// True for 1 to 200 bytes of ASCII letters, digits, "-" and "_": an identifier
// that is safe as a file name.
bool valid_id(std::string_view id);

}  // namespace harness_trace
