#pragma once
// The program's JSON rules on top of nlohmann::json: a strict reader (duplicate
// keys refused, integers kept apart from floats, short error texts with a
// position), compact output with object keys in byte order, an equality where
// 1 and 1.0 differ, typed reading of records with the reader's standard error
// texts, and byte arrays decoded straight into bytes.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

// The program's JSON value. Objects keep insertion order, so records built
// field by field dump in their declared order; free-form values go through
// json_policy::canonical to get their keys in byte order.
using Json = nlohmann::ordered_json;

namespace json_policy {

// Compact text with object keys in ascending byte order at every depth; floats
// in their shortest round-trip form ("3.0", "1e16"), NaN and infinities as
// null, invalid UTF-8 in strings replaced by U+FFFD.
std::string canonical(const Json& value);
void append_canonical(std::string& out, const Json& value);
// The length of canonical(value), and of a text's literal in it, counted
// without writing the text out.
std::size_t canonical_size(const Json& value);
std::size_t string_literal_size(std::string_view text);

// The value with object keys in byte order at every depth, as canonical()
// orders them, and the same number and text rules.
Json sorted(const Json& value);

// Text for people to read: canonical() indented by two spaces per level.
std::string pretty(const Json& value);

// The whole text as one JSON value. Refuses a key repeated inside one object
// ("duplicate field `k`"); syntax errors read "<reason> at line L column C".
Result<Json> parse(std::string_view text);

// Deep equality where an integer never equals a float (1 != 1.0), signed and
// unsigned integers of the same value are equal and object key order is ignored.
bool same(const Json& a, const Json& b);

// As parse; an array standing where one of `byte_paths` points becomes a
// binary value of its elements (each an integer 0..255), so a file's bytes
// never become one JSON value per byte. A path names object members by key
// and the elements of an array by "*": "/attachments/*/bytes".
Result<Json> parse_with_byte_arrays(std::string_view text, std::span<const std::string_view> byte_paths);

// The member `key` of an object; null when `value` is no object or lacks it.
const Json& member_or_null(const Json& value, std::string_view key);

// Lenient reading of members, for peers whose records are read as far as they
// make sense: a member of the wrong type counts as absent.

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

// "invalid type: <what was found>, expected <expected>".
std::string invalid_type(const Json& found, std::string_view expected);

namespace detail {
// One reader per supported type; each fails with the standard type or range text.
Status read(const Json& value, bool& out);
Status read(const Json& value, std::string& out);
Status read(const Json& value, std::int64_t& out);
Status read(const Json& value, std::uint64_t& out);
Status read(const Json& value, std::int32_t& out);
Status read(const Json& value, std::uint32_t& out);
Status read(const Json& value, std::uint16_t& out);
Status read(const Json& value, std::uint8_t& out);
Status read(const Json& value, double& out);
Status read(const Json& value, Json& out);

template <class T>
Status read(const Json& value, std::vector<T>& out) {
  if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
  out.clear();
  out.reserve(value.size());
  for (const Json& element : value) {
    T item{};
    if (Status status = read(element, item); !status) return status;
    out.push_back(std::move(item));
  }
  return {};
}
}  // namespace detail

// A value read as T (bool, std::string, the fixed-width integers, double, Json,
// or std::vector of those).
template <class T>
Result<T> read(const Json& value) {
  T out{};
  CORVI_TRY_STATUS(detail::read(value, out));
  return out;
}

// Typed access to the members of one JSON object. It refers to the value it
// was opened on, which must outlive it.
class Record {
 public:
  // Fails with a type error naming `expected` when the value is not an object.
  static Result<Record> open(const Json& value, std::string_view expected = "a map");

  // The member, or null when it is absent.
  const Json* find(std::string_view key) const;

  // Absent: "missing field `key`".
  template <class T>
  Result<T> required(std::string_view key) const {
    const Json* value = find(key);
    if (value == nullptr) return fail(missing_field(key));
    return read<T>(*value);
  }

  // Absent or null: nullopt.
  template <class T>
  Result<std::optional<T>> optional(std::string_view key) const {
    const Json* value = find(key);
    if (value == nullptr || value->is_null()) return std::optional<T>();
    CORVI_TRY(out, read<T>(*value));
    return std::optional<T>(std::move(out));
  }

  // Fails on the first member (in document order) whose key is not accepted:
  // "unknown field `k`, expected `a` or `b`".
  Status deny_unknown(std::initializer_list<std::string_view> accepted) const;

 private:
  explicit Record(const Json& object) : object_(&object) {}
  static std::string missing_field(std::string_view key);

  const Json* object_;
};

}  // namespace json_policy
