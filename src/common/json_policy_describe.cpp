// Values as error texts name them, and the equality where 1 and 1.0 differ.
#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "common/json_policy.h"
#include "common/json_policy_internal.h"

namespace json_policy {
namespace {

using Member = Json::object_t::value_type;

// Pairs of a byte and the letter of its short escape in texts quoted inside
// error messages.
constexpr char kQuotedEscapes[] = {'"', '"', '\\', '\\', '\n', 'n', '\r', 'r', '\t', 't', '\0', '0'};

// A text as a quoted literal, control characters escaped.
std::string quote_text(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    // The size is passed explicitly because the last pair starts with a NUL byte, where a view
    // built from the bare pointer would stop.
    if (const char letter = internal::short_escape(c, {kQuotedEscapes, std::size(kQuotedEscapes)})) {
      out.push_back('\\');
      out.push_back(letter);
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

// What was found, as type errors name it: "integer `3`", "string \"a\"", "map".
std::string found(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float:
      // The writer's form keeps a fractional digit or an exponent, so 3.0 reads `3.0` and not like
      // the integer 3.
      return "floating point `" + internal::shortest_double(value.get<double>()) + "`";
    case Json::value_t::string:
      return "string " + quote_text(value.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "byte array";
    case Json::value_t::null:
    case Json::value_t::discarded:
      break;
  }
  return "null";
}

// The pointers borrow from `object`, which must outlive the result and stay unmodified.
std::vector<const Member*> sorted_members(const Json& object) {
  std::vector<const Member*> sorted;
  sorted.reserve(object.size());
  for (const Member& member : object.get_ref<const Json::object_t&>())
    sorted.push_back(&member);
  std::ranges::sort(sorted, {}, &Member::first);
  return sorted;
}

bool same_integer(const Json& a, const Json& b) {
  // Equal signedness can use the library's comparison. For a mixed pair that one converts the
  // unsigned side to signed, so 18446744073709551615 would equal -1; the code below rejects a
  // negative value first and then compares as unsigned.
  if (a.is_number_unsigned() == b.is_number_unsigned()) return a == b;
  const Json& signed_one = a.is_number_unsigned() ? b : a;
  const Json& unsigned_one = a.is_number_unsigned() ? a : b;
  const auto value = signed_one.get<std::int64_t>();
  return value >= 0 && static_cast<std::uint64_t>(value) == unsigned_one.get<std::uint64_t>();
}

}  // namespace

bool same(const Json& a, const Json& b) {
  // Must precede the type check: is_number_integer() holds for signed and unsigned storage alike,
  // and a 1 stored each way has different types. An integer against a float falls through and
  // differs.
  if (a.is_number_integer() && b.is_number_integer()) return same_integer(a, b);
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    const auto& x = a.get_ref<const Json::array_t&>();
    const auto& y = b.get_ref<const Json::array_t&>();
    return std::equal(x.begin(), x.end(), y.begin(), y.end(), same);
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // Sorting both sides by key makes member order irrelevant, while array elements above are
    // compared in order.
    return std::ranges::equal(sorted_members(a), sorted_members(b), [](const Member* x, const Member* y) {
      return x->first == y->first && same(x->second, y->second);
    });
  }
  // Both types are equal here and neither is a container or an integer; floats compare
  // numerically, so 0.0 equals -0.0.
  return a == b;
}

std::string invalid_type(const Json& found_value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found(found_value), expected);
}

}  // namespace json_policy
