// The strict reader: repeated keys, depth, exact error texts, byte fields
// decoded while parsing, and typed reads of fields.
#include <algorithm>
#include <array>
#include <cstring>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include <fmt/ranges.h>

#include "common/json_policy.h"

namespace json_policy {
namespace {

using Member = Json::object_t::value_type;
using Members = Json::object_t::Container;

template <class Int, class Wide>
Status narrow(Wide value, Int& out, std::string_view expected) {
  if (!std::in_range<Int>(value)) return failf("invalid value: integer `{}`, expected {}", value, expected);
  out = static_cast<Int>(value);
  return {};
}

template <class Int>
Status read_integer(const Json& value, Int& out, std::string_view expected) {
  if (value.is_number_unsigned()) return narrow(value.get<std::uint64_t>(), out, expected);
  if (value.is_number_integer()) return narrow(value.get<std::int64_t>(), out, expected);
  return fail(invalid_type(value, expected));
}

// " at line L column C" for the position just after `end` bytes of the text.
std::string position_text(std::string_view text, std::size_t end) {
  const std::string_view before = text.substr(0, std::min(end, text.size()));
  const std::size_t line_start = before.rfind('\n') + 1;  // 0 when there is no line feed
  return fmt::format(" at line {} column {}", 1 + std::ranges::count(before, '\n'),
                     before.size() - line_start);
}

// Length of the part of a literal (true, false, null) that ends at `offset`.
std::size_t literal_prefix_before(std::string_view text, std::size_t offset) {
  for (const std::string_view literal : {"true", "false", "null"}) {
    for (std::size_t n = literal.size() - 1; n > 0; --n) {
      if (offset >= n && text.substr(offset - n, n) == literal.substr(0, n)) return n;
    }
  }
  return 0;
}

// Offset just past the container opener that makes `depth` containers open.
std::size_t opener_end(std::string_view text, std::size_t depth) {
  std::size_t open = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++open == depth) return i + 1;
    } else if (c == ']' || c == '}') {
      --open;
    }
  }
  return text.size();
}

// The innermost open container when a syntax error is met.
struct Innermost {
  bool array = false;
  bool empty = false;
};

// The reason for a token in the wrong place, by what the parser was reading
// ("value", "object key", "object separator", "object" or "array").
std::string_view misplaced_token_reason(std::string_view context, bool trailing) {
  if (trailing) return "trailing characters";
  if (context == "object key") return "key must be a string";
  if (context == "object separator") return "expected `:`";
  if (context == "object") return "expected `,` or `}`";
  if (context == "array") return "expected `,` or `]`";
  return "expected value";
}

std::string_view end_of_input_reason(std::string_view context, Innermost innermost) {
  if (context == "array") return "EOF while parsing a list";
  if (context == "object" || context == "object separator") return "EOF while parsing an object";
  if (context == "object key" && innermost.empty) return "EOF while parsing an object";
  if (context == "value" && innermost.array && innermost.empty) return "EOF while parsing a list";
  return "EOF while parsing a value";
}

// The reason for a malformed token met where a value was expected.
std::string_view malformed_value_reason(std::string_view message, bool literal_started) {
  if (message.starts_with("invalid literal")) return literal_started ? "expected ident" : "expected value";
  if (message.starts_with("invalid string: control character"))
    return "control character (\\u0000-\\u001F) found while parsing a string";
  if (message.starts_with("invalid string: surrogate")) return "lone leading surrogate in hex escape";
  if (message.starts_with("invalid string: ill-formed UTF-8")) return "invalid unicode code point";
  if (message.starts_with("invalid string")) return "invalid escape";
  if (message.starts_with("invalid number")) return "invalid number";
  return message.substr(0, message.find("; last read"));
}

// Length in the text of a well-formed token the parser did not expect.
std::size_t token_length(std::string_view name, const std::string& token) {
  if (name == "true literal" || name == "null literal") return 4;
  if (name == "false literal") return 5;
  if (name == "string literal" || name == "number literal") return token.size();
  return 1;  // punctuation
}

// Short English text for one of nlohmann's parse errors. `position` counts the
// bytes read, the one that failed included (one past the end at end of input).
std::string syntax_error(std::string_view text, std::size_t position, const std::string& token,
                         const nlohmann::detail::exception& error, Innermost innermost) {
  if (error.id == 406) return "number out of range" + position_text(text, position);

  // "... syntax error while parsing <context> - <message>"
  const std::string_view what = error.what();
  const std::size_t context_at = what.find("while parsing ");
  const std::size_t message_at = what.find(" - ", context_at);
  if (context_at == std::string_view::npos || message_at == std::string_view::npos) return std::string(what);
  const std::string_view context = what.substr(context_at + 14, message_at - context_at - 14);
  const std::string_view message = what.substr(message_at + 3);
  const bool trailing = message.ends_with("expected end of input");

  if (message.starts_with("unexpected ")) {
    const std::string_view name = message.substr(11, message.find(';') - 11);
    if (name == "end of input")
      return std::string(end_of_input_reason(context, innermost)) + position_text(text, text.size());
    std::string_view reason = misplaced_token_reason(context, trailing);
    // A closing bracket where a member or element should follow a comma.
    if ((name == "']'" && context == "value" && innermost.array && !innermost.empty) ||
        (name == "'}'" && context == "object key"))
      reason = "trailing comma";
    return std::string(reason) + position_text(text, position - token_length(name, token) + 1);
  }

  // The lexer refused a token; `bad` is the offset of the byte that failed.
  const bool at_end = position > text.size();
  const std::size_t bad = std::min(position - 1, text.size());
  const std::size_t literal_part = literal_prefix_before(text, bad);
  if (trailing || context != "value") {
    const std::size_t start = message.starts_with("invalid literal") ? bad - literal_part : bad;
    return std::string(misplaced_token_reason(context, trailing)) + position_text(text, start + 1);
  }
  if (at_end) {
    const std::string_view reason =
        message.starts_with("invalid string") ? "EOF while parsing a string" : "EOF while parsing a value";
    return std::string(reason) + position_text(text, text.size());
  }
  return std::string(malformed_value_reason(message, literal_part > 0)) + position_text(text, bad + 1);
}

// Containers nested this deep are refused, so that every recursive walk over a
// parsed value stays within the stack.
constexpr std::size_t kDepthLimit = 128;

// Objects with this many members check repeated keys through a hash set.
constexpr std::size_t kLinearKeyScan = 32;

// Builds the DOM from nlohmann's SAX events, refusing repeated keys; with byte
// paths, decodes the arrays standing there into binary values in place.
class Handler {
 public:
  explicit Handler(std::string_view text, std::span<const std::string_view> byte_paths = {})
      : text_(text), byte_paths_(byte_paths) {}

  Result<Json> run() && {
    // nlohmann takes a NUL byte for the end of the text and skips a byte order
    // mark; neither is JSON. 0x01 is refused everywhere, at the same position.
    std::string patched;
    std::string_view input = text_;
    if (input.find('\0') != std::string_view::npos || input.starts_with('\xEF')) {
      patched = input;
      std::ranges::replace(patched, '\0', '\x01');
      if (patched.starts_with('\xEF')) patched[0] = '\x01';
      input = patched;
    }
    if (!Json::sax_parse(input.begin(), input.end(), this)) return fail(std::move(error_));
    return std::move(root_);
  }

  bool null() { return add(Json()); }
  bool boolean(bool value) { return add(Json(value)); }
  bool number_integer(std::int64_t value) { return add(Json(value)); }
  bool number_unsigned(std::uint64_t value) {
    if (byte_target_ != nullptr && value <= 0xFF) {
      byte_target_->push_back(static_cast<std::uint8_t>(value));
      return true;
    }
    return add(Json(value));
  }
  bool number_float(double value, const std::string&) { return add(Json(value)); }
  bool string(std::string& value) { return add(Json(std::move(value))); }
  bool binary(Json::binary_t& value) { return add(Json::binary(std::move(value))); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) {
    if (byte_target_ == nullptr && at_byte_path()) {
      byte_target_ = &place(Json::binary({}))->get_binary();
      return true;
    }
    return open(Json::array());
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool end_array() {
    if (byte_target_ != nullptr)
      byte_target_ = nullptr;
    else
      stack_.pop_back();
    return true;
  }

  bool key(std::string& key) {
    if (is_repeated(key)) return refuse(fmt::format("duplicate field `{}`", key));
    pending_key_ = std::move(key);
    return true;
  }

  bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& error) {
    Innermost innermost;
    if (byte_target_ != nullptr) {
      innermost = {.array = true, .empty = byte_target_->empty()};
    } else if (!stack_.empty()) {
      const Json& top = *stack_.back().value;
      innermost = {.array = top.is_array(), .empty = top.empty()};
    }
    return refuse(syntax_error(text_, position, token, error, innermost));
  }

 private:
  struct Frame {
    Json* value;
    std::unordered_set<std::string> keys;  // filled once an object has kLinearKeyScan members
    std::string key;                       // the member it was opened as; kept only for byte paths
  };

  // Whether an array opened now stands where a byte path points.
  bool at_byte_path() const {
    if (stack_.empty()) return false;
    return std::ranges::any_of(byte_paths_, [&](std::string_view path) { return matches(path); });
  }

  // "/a/*/b": a member by key below an object, "*" for any element of an array.
  bool matches(std::string_view path) const {
    std::size_t depth = 1;
    while (!path.empty()) {
      if (depth > stack_.size() || path.front() != '/') return false;
      path.remove_prefix(1);
      const std::size_t end = std::min(path.find('/'), path.size());
      const std::string_view token = path.substr(0, end);
      path.remove_prefix(end);
      const bool in_array = stack_[depth - 1].value->is_array();
      const std::string_view key = depth < stack_.size() ? std::string_view(stack_[depth].key) : pending_key_;
      if (in_array ? token != "*" : token != key) return false;
      ++depth;
    }
    return depth == stack_.size() + 1;
  }

  bool refuse(std::string error) {
    error_ = std::move(error);
    return false;
  }

  // A value read inside a byte array must be a byte.
  bool add_byte(const Json& value) {
    std::uint8_t byte = 0;
    if (Status status = detail::read(value, byte); !status) return refuse(std::move(status.error()));
    byte_target_->push_back(byte);
    return true;
  }

  bool add(Json value) {
    if (byte_target_ != nullptr) return add_byte(value);
    place(std::move(value));
    return true;
  }

  bool open(Json container) {
    if (byte_target_ != nullptr) return add_byte(container);
    if (stack_.size() + 1 >= kDepthLimit)
      return refuse("recursion limit exceeded" + position_text(text_, opener_end(text_, kDepthLimit)));
    std::string key = byte_paths_.empty() || stack_.empty() || stack_.back().value->is_array() ? std::string()
                                                                                               : pending_key_;
    stack_.push_back({.value = place(std::move(container)), .key = std::move(key)});
    return true;
  }

  // Stores a finished value where the parser stands and returns its address.
  Json* place(Json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *stack_.back().value;
    if (parent.is_array()) {
      auto& elements = parent.get_ref<Json::array_t&>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    // Appended directly: the key is known to be new, and ordered_map's own
    // insert would search the members again.
    auto& members = static_cast<Members&>(parent.get_ref<Json::object_t&>());
    members.emplace_back(std::move(pending_key_), std::move(value));
    return &members.back().second;
  }

  bool is_repeated(const std::string& key) {
    Frame& frame = stack_.back();
    const auto& members = frame.value->get_ref<const Json::object_t&>();
    if (members.size() < kLinearKeyScan)
      return std::ranges::any_of(members, [&](const Member& member) { return member.first == key; });
    if (frame.keys.empty()) {
      for (const Member& member : members)
        frame.keys.insert(member.first);
    }
    return !frame.keys.insert(key).second;
  }

  std::string_view text_;
  std::span<const std::string_view> byte_paths_;
  Json root_;
  std::vector<Frame> stack_;
  std::string pending_key_;
  std::vector<std::uint8_t>* byte_target_ = nullptr;
  std::string error_;
};

}  // namespace

Result<Json> parse(std::string_view text) {
  return Handler(text).run();
}

Result<Json> parse_with_byte_arrays(std::string_view text, std::span<const std::string_view> byte_paths) {
  return Handler(text, byte_paths).run();
}

namespace detail {

Status read(const Json& value, bool& out) {
  if (!value.is_boolean()) return fail(invalid_type(value, "a boolean"));
  out = value.get<bool>();
  return {};
}

Status read(const Json& value, std::string& out) {
  if (!value.is_string()) return fail(invalid_type(value, "a string"));
  out = value.get_ref<const std::string&>();
  return {};
}

Status read(const Json& value, std::int64_t& out) {
  return read_integer(value, out, "i64");
}
Status read(const Json& value, std::uint64_t& out) {
  return read_integer(value, out, "u64");
}
Status read(const Json& value, std::int32_t& out) {
  return read_integer(value, out, "i32");
}
Status read(const Json& value, std::uint32_t& out) {
  return read_integer(value, out, "u32");
}
Status read(const Json& value, std::uint16_t& out) {
  return read_integer(value, out, "u16");
}
Status read(const Json& value, std::uint8_t& out) {
  return read_integer(value, out, "u8");
}

Status read(const Json& value, double& out) {
  if (!value.is_number()) return fail(invalid_type(value, "f64"));
  out = value.get<double>();
  return {};
}

Status read(const Json& value, Json& out) {
  out = value;
  return {};
}

}  // namespace detail

Result<Record> Record::open(const Json& value, std::string_view expected) {
  if (!value.is_object()) return fail(invalid_type(value, expected));
  return Record(value);
}

const Json* Record::find(std::string_view key) const {
  for (const Member& member : object_->get_ref<const Json::object_t&>()) {
    if (member.first == key) return &member.second;
  }
  return nullptr;
}

std::string Record::missing_field(std::string_view key) {
  return fmt::format("missing field `{}`", key);
}

Status Record::deny_unknown(std::initializer_list<std::string_view> accepted) const {
  for (const Member& member : object_->get_ref<const Json::object_t&>()) {
    if (std::ranges::find(accepted, member.first) != accepted.end()) continue;
    const auto names = [&](std::string_view separator) {
      return fmt::format("`{}`", fmt::join(accepted, separator));
    };
    switch (accepted.size()) {
      case 0:
        return failf("unknown field `{}`, there are no fields", member.first);
      case 1:
        return failf("unknown field `{}`, expected {}", member.first, names(""));
      case 2:
        return failf("unknown field `{}`, expected {}", member.first, names("` or `"));
      default:
        return failf("unknown field `{}`, expected one of {}", member.first, names("`, `"));
    }
  }
  return {};
}

const Json& member_or_null(const Json& value, std::string_view key) {
  static const Json kNull;
  if (!value.is_object()) return kNull;
  const auto found = value.find(key);
  return found == value.end() ? kNull : *found;
}

}  // namespace json_policy
