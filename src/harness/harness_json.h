#pragma once
// Reading sidecar JSON the harness way: a member of the wrong type counts as
// absent, and a number counts only as a non-negative integer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_policy.h"

namespace harness_json {

// The member `key` of an object; null for a missing key or a value that is no object.
inline const Json& member(const Json& object, std::string_view key) {
  return json_policy::member_or_null(object, key);
}

// The text of a string value; none for any other value.
inline const std::string* text(const Json& value) {
  return value.is_string() ? &value.get_ref<const std::string&>() : nullptr;
}

inline std::optional<std::string> optional_text(const Json& value) {
  if (const std::string* found = text(value)) return *found;
  return std::nullopt;
}

// A non-negative integer (never a fraction, a negative number or a text).
inline std::optional<std::uint64_t> count(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

inline bool is_true(const Json& value) {
  return value.is_boolean() && value.get<bool>();
}

inline bool text_equals(const Json& value, std::string_view expected) {
  const std::string* found = text(value);
  return found != nullptr && *found == expected;
}

// The text, or null.
inline Json text_or_null(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json();
}

}  // namespace harness_json
