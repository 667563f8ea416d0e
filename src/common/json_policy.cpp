#include "common/json_policy.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include <fmt/ranges.h>

#include "common/text.h"

namespace json_policy {
namespace {

using Member = Json::object_t::value_type;
using Members = Json::object_t::Container;
using ByteMap = decltype(ParsedArgs::bytes);

// ---------------------------------------------------------------- writing

// The writer's output: the string grows ahead of the writing and is cut to
// the written length when the sink goes away, so each byte costs one store.
class Sink {
 public:
  explicit Sink(std::string& out) : out_(out), start_(out.size()), next_(out.data() + start_), end_(next_) {}
  ~Sink() { out_.resize(size()); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  std::size_t size() const { return next_ - out_.data(); }
  void truncate(std::size_t length) { next_ = out_.data() + length; }

  void put(char c) {
    if (next_ == end_) grow(1);
    *next_++ = c;
  }
  void put(std::string_view s) {
    if (static_cast<std::size_t>(end_ - next_) < s.size()) grow(s.size());
    next_ = std::copy(s.begin(), s.end(), next_);
  }

 private:
  // Doubles what this sink has written, not the whole string, so appending a
  // little to a long text stays cheap.
  [[gnu::noinline]] void grow(std::size_t n) {
    const std::size_t length = size();
    out_.resize(length + std::max(n, length - start_ + 256));
    next_ = out_.data() + length;
    end_ = out_.data() + out_.size();
  }

  std::string& out_;
  const std::size_t start_;
  char* next_;
  char* end_;
};

template <class Int>
void append_integer(Sink& out, Int value) {
  char buffer[24];
  out.put(std::string_view(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr));
}

// Shortest text that reads back to the same double: plain decimal with at
// least one fractional digit while the decimal point falls within 16 digits
// before or 5 after the first digit, scientific ("1e16", "1.5e-7") outside.
void append_double(Sink& out, double value) {
  if (!std::isfinite(value)) {
    out.put("null");
    return;
  }
  // Shortest scientific form, "[-]d[.ddd]e±dd", split into digits and exponent.
  char buffer[32];
  const char* const end =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
  const char* p = buffer;
  if (*p == '-') out.put(*p++);
  char digit_buffer[20];
  std::size_t count = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digit_buffer[count++] = *p;
  }
  ++p;
  if (*p == '+') ++p;
  int exponent = 0;
  std::from_chars(p, end, exponent);

  const std::string_view digits(digit_buffer, count);
  const int point = exponent + 1;  // digits before the decimal point
  constexpr std::string_view kZeros = "0000000000000000";
  if (point > 16 || point <= -5) {
    out.put(digits[0]);
    if (count > 1) {
      out.put('.');
      out.put(digits.substr(1));
    }
    out.put('e');
    append_integer(out, exponent);
  } else if (point <= 0) {
    out.put("0.");
    out.put(kZeros.substr(0, -point));
    out.put(digits);
  } else if (static_cast<std::size_t>(point) >= count) {
    out.put(digits);
    out.put(kZeros.substr(0, point - count));
    out.put(".0");
  } else {
    out.put(digits.substr(0, point));
    out.put('.');
    out.put(digits.substr(point));
  }
}

constexpr std::array<bool, 256> kNeedsEscape = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c)
    table[c] = c < 0x20 || c == '"' || c == '\\';
  return table;
}();

// True when none of the 8 bytes at `p` needs an escape or is non-ASCII.
bool plain_ascii_block(const char* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101, kHighBits = 0x8080808080808080;
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  const auto has_zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v; };
  const std::uint64_t flags = has_zero_byte(word ^ (kOnes * '"')) | has_zero_byte(word ^ (kOnes * '\\')) |
                              ((word - kOnes * 0x20) & ~word) | word;
  return (flags & kHighBits) == 0;
}

// Bytes of the UTF-8 sequence a lead byte announces (0: not a lead byte).
std::size_t utf8_length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Pairs of a byte and the letter of its short escape: in JSON strings, and in
// texts quoted inside error messages.
constexpr std::string_view kJsonEscapes = "\"\"\\\\\bb\ff\nn\rr\tt";
constexpr char kQuotedEscapes[] = {'"', '"', '\\', '\\', '\n', 'n', '\r', 'r', '\t', 't', '\0', '0'};

// The letter of a byte's short escape among `pairs`, or 0.
char short_escape(char c, std::string_view pairs) {
  for (std::size_t k = 0; k < pairs.size(); k += 2) {
    if (pairs[k] == c) return pairs[k + 1];
  }
  return 0;
}

void append_escape(Sink& out, unsigned char c) {
  if (const char letter = short_escape(static_cast<char>(c), kJsonEscapes)) {
    out.put('\\');
    out.put(letter);
    return;
  }
  constexpr char kHex[] = "0123456789abcdef";
  const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
  out.put(std::string_view(escape, sizeof escape));
}

void append_string(Sink& out, std::string_view s) {
  const std::size_t start = out.size();
  out.put('"');
  std::size_t copied = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    while (i + 8 <= s.size() && plain_ascii_block(s.data() + i))
      i += 8;
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t length = utf8_length(c);
      if (length == 0 || !text::is_valid_utf8(s.substr(i, length))) {
        out.truncate(start);
        append_string(out, text::decode_lossy(s));
        return;
      }
      i += length - 1;
    } else if (kNeedsEscape[c]) {
      out.put(s.substr(copied, i - copied));
      append_escape(out, c);
      copied = i + 1;
    }
  }
  out.put(s.substr(copied));
  out.put('"');
}

class CanonicalWriter {
 public:
  explicit CanonicalWriter(std::string& out) : out_(out) {}

  void write(const Json& value) {
    switch (value.type()) {
      case Json::value_t::object:
        write_object(value.get_ref<const Json::object_t&>());
        return;
      case Json::value_t::array:
        write_array(value.get_ref<const Json::array_t&>());
        return;
      case Json::value_t::string:
        append_string(out_, value.get_ref<const std::string&>());
        return;
      case Json::value_t::boolean:
        out_.put(value.get_ref<const bool&>() ? "true" : "false");
        return;
      case Json::value_t::number_integer:
        append_integer(out_, value.get_ref<const std::int64_t&>());
        return;
      case Json::value_t::number_unsigned:
        append_integer(out_, value.get_ref<const std::uint64_t&>());
        return;
      case Json::value_t::number_float:
        append_double(out_, value.get_ref<const double&>());
        return;
      case Json::value_t::binary:
        // Bytes go out as an array of numbers, the form they are read in.
        write_array(value.get_binary());
        return;
      case Json::value_t::null:
      case Json::value_t::discarded:
        out_.put("null");
        return;
    }
  }

 private:
  template <class Elements>
  void write_array(const Elements& elements) {
    out_.put('[');
    bool first = true;
    for (const auto& element : elements) {
      if (!first) out_.put(',');
      first = false;
      if constexpr (std::is_same_v<std::decay_t<decltype(element)>, Json>)
        write(element);
      else
        append_integer(out_, element);
    }
    out_.put(']');
  }

  void write_object(const Json::object_t& object) {
    // Every open object sorts pointers to its members at the end of one shared
    // vector; indexes stay valid while nested objects grow it.
    const std::size_t base = sorted_.size();
    for (const Member& member : object)
      sorted_.push_back(&member);
    std::sort(sorted_.begin() + base, sorted_.end(),
              [](const Member* a, const Member* b) { return a->first < b->first; });
    out_.put('{');
    for (std::size_t i = base; i < base + object.size(); ++i) {
      if (i != base) out_.put(',');
      append_string(out_, sorted_[i]->first);
      out_.put(':');
      write(sorted_[i]->second);
    }
    out_.put('}');
    sorted_.resize(base);
  }

  Sink out_;
  std::vector<const Member*> sorted_;
};

// ---------------------------------------------------------------- describing

// A text as a quoted literal, control characters escaped.
std::string quote_text(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    if (const char letter = short_escape(c, {kQuotedEscapes, std::size(kQuotedEscapes)})) {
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
    case Json::value_t::number_float: {
      std::string number;
      {
        Sink sink(number);
        append_double(sink, value.get<double>());
      }
      return "floating point `" + number + "`";
    }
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

// ---------------------------------------------------------------- reading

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
// fields, decodes the arrays of those top-level members into bytes.
class Handler {
 public:
  Handler(std::string_view text, std::span<const std::string_view> byte_fields, ByteMap* bytes)
      : text_(text), byte_fields_(byte_fields), bytes_(bytes) {}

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
    if (pending_byte_field_) {
      pending_byte_field_ = false;
      byte_target_ = &(*bytes_)[std::move(pending_key_)];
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
    pending_byte_field_ =
        stack_.size() == 1 && bytes_ != nullptr && std::ranges::find(byte_fields_, key) != byte_fields_.end();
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
  };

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
    stack_.push_back({.value = place(std::move(container))});
    return true;
  }

  // Stores a finished value where the parser stands and returns its address.
  Json* place(Json value) {
    pending_byte_field_ = false;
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
    if (stack_.size() == 1 && bytes_ != nullptr && bytes_->contains(key)) return true;
    if (members.size() < kLinearKeyScan)
      return std::ranges::any_of(members, [&](const Member& member) { return member.first == key; });
    if (frame.keys.empty()) {
      for (const Member& member : members)
        frame.keys.insert(member.first);
    }
    return !frame.keys.insert(key).second;
  }

  std::string_view text_;
  std::span<const std::string_view> byte_fields_;
  ByteMap* bytes_;
  Json root_;
  std::vector<Frame> stack_;
  std::string pending_key_;
  bool pending_byte_field_ = false;
  std::vector<std::uint8_t>* byte_target_ = nullptr;
  std::string error_;
};

std::vector<const Member*> sorted_members(const Json& object) {
  std::vector<const Member*> sorted;
  sorted.reserve(object.size());
  for (const Member& member : object.get_ref<const Json::object_t&>())
    sorted.push_back(&member);
  std::ranges::sort(sorted, {}, &Member::first);
  return sorted;
}

bool same_integer(const Json& a, const Json& b) {
  if (a.is_number_unsigned() == b.is_number_unsigned()) return a == b;
  const Json& signed_one = a.is_number_unsigned() ? b : a;
  const Json& unsigned_one = a.is_number_unsigned() ? a : b;
  const auto value = signed_one.get<std::int64_t>();
  return value >= 0 && static_cast<std::uint64_t>(value) == unsigned_one.get<std::uint64_t>();
}

}  // namespace

std::string canonical(const Json& value) {
  std::string out;
  append_canonical(out, value);
  return out;
}

void append_canonical(std::string& out, const Json& value) {
  CanonicalWriter(out).write(value);
}

Result<Json> parse(std::string_view text) {
  return Handler(text, {}, nullptr).run();
}

Result<ParsedArgs> parse_with_bytes(std::string_view text, std::span<const std::string_view> byte_fields) {
  ParsedArgs args;
  Result<Json> object = Handler(text, byte_fields, &args.bytes).run();
  if (!object) return fail(std::move(object.error()));
  if (!object->is_object()) return fail(invalid_type(*object, "a map"));
  args.object = std::move(*object);
  return args;
}

bool same(const Json& a, const Json& b) {
  if (a.is_number_integer() && b.is_number_integer()) return same_integer(a, b);
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    const auto& x = a.get_ref<const Json::array_t&>();
    const auto& y = b.get_ref<const Json::array_t&>();
    return std::equal(x.begin(), x.end(), y.begin(), y.end(), same);
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    return std::ranges::equal(sorted_members(a), sorted_members(b), [](const Member* x, const Member* y) {
      return x->first == y->first && same(x->second, y->second);
    });
  }
  return a == b;
}

std::string invalid_type(const Json& found_value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found(found_value), expected);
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

}  // namespace json_policy
