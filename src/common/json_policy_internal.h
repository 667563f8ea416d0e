#pragma once
// What the JSON policy's writing, description and reading share; not for
// other modules.

#include <cstddef>
#include <string>
#include <string_view>

namespace json_policy::internal {

// The letter of a byte's short escape among `pairs` (byte, letter, byte,
// letter, ...), or 0.
inline char short_escape(char c, std::string_view pairs) {
  for (std::size_t k = 0; k < pairs.size(); k += 2) {
    if (pairs[k] == c) return pairs[k + 1];
  }
  return 0;
}

// Shortest text that reads back to the same double, as the writer puts it.
std::string shortest_double(double value);

}  // namespace json_policy::internal
