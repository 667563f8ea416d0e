#pragma once
// Identifiers that arrive from outside and end up in file names (sessions,
// tool calls).

#include <string_view>

namespace safe_id {

// True for 1 to 200 bytes of ASCII letters, digits, "-" and "_": an identifier
// that is safe as a file name.
bool valid(std::string_view id);

}  // namespace safe_id
