/*
 * Accepts an identifier only by explicit ASCII ranges, so "a.b", "a/b" and an empty one are all
 * refused.
 */
#include "common/safe_id.h"

#include <algorithm>

namespace safe_id {

bool valid(std::string_view id) {
  constexpr std::size_t kMaxBytes = 200;
  return !id.empty() && id.size() <= kMaxBytes && std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

}  // namespace safe_id
