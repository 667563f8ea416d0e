// Canonical compact output: keys in byte order, shortest round-tripping
// numbers, minimal string escapes.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <utility>

#include "common/json_policy.h"
#include "common/json_policy_internal.h"
#include "common/text.h"

namespace json_policy {
namespace {

using Member = Json::object_t::value_type;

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

// Pairs of a byte and the letter of its short escape in JSON strings.
constexpr std::string_view kJsonEscapes = "\"\"\\\\\bb\ff\nn\rr\tt";

void append_escape(Sink& out, unsigned char c) {
  if (const char letter = internal::short_escape(static_cast<char>(c), kJsonEscapes)) {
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

// Bytes of the literal append_string writes for `s`.
std::size_t string_size(std::string_view s) {
  if (!text::is_valid_utf8(s)) return string_size(text::decode_lossy(s));
  std::size_t size = s.size() + 2;
  for (const char c : s) {
    if (kNeedsEscape[static_cast<unsigned char>(c)]) size += internal::short_escape(c, kJsonEscapes) ? 1 : 5;
  }
  return size;
}

template <class Int>
std::size_t integer_size(Int value) {
  char buffer[24];
  return static_cast<std::size_t>(std::to_chars(buffer, buffer + sizeof buffer, value).ptr - buffer);
}

// Commas and brackets of a list of `count` elements.
std::size_t punctuation_size(std::size_t count) {
  return 2 + (count == 0 ? 0 : count - 1);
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

}  // namespace

namespace internal {

std::string shortest_double(double value) {
  std::string text;
  {
    Sink sink(text);
    append_double(sink, value);
  }
  return text;
}

}  // namespace internal

std::size_t canonical_size(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      const Json::object_t& object = value.get_ref<const Json::object_t&>();
      std::size_t size = punctuation_size(object.size());
      for (const Member& member : object)
        size += string_size(member.first) + 1 + canonical_size(member.second);
      return size;
    }
    case Json::value_t::array: {
      const Json::array_t& array = value.get_ref<const Json::array_t&>();
      std::size_t size = punctuation_size(array.size());
      for (const Json& element : array)
        size += canonical_size(element);
      return size;
    }
    case Json::value_t::string:
      return string_size(value.get_ref<const std::string&>());
    case Json::value_t::boolean:
      return value.get_ref<const bool&>() ? 4 : 5;
    case Json::value_t::number_integer:
      return integer_size(value.get_ref<const std::int64_t&>());
    case Json::value_t::number_unsigned:
      return integer_size(value.get_ref<const std::uint64_t&>());
    case Json::value_t::number_float:
      return internal::shortest_double(value.get_ref<const double&>()).size();
    case Json::value_t::binary: {
      const auto& bytes = value.get_binary();
      std::size_t size = punctuation_size(bytes.size());
      for (const std::uint8_t byte : bytes)
        size += integer_size(byte);
      return size;
    }
    case Json::value_t::null:
    case Json::value_t::discarded:
      break;
  }
  return 4;  // null
}

std::size_t string_literal_size(std::string_view text) {
  return string_size(text);
}

std::string canonical(const Json& value) {
  std::string out;
  append_canonical(out, value);
  return out;
}

void append_canonical(std::string& out, const Json& value) {
  CanonicalWriter(out).write(value);
}

// The canonical text read back gives every rule of canonical() at once; the
// reader keeps the order it meets, which is byte order.
Json sorted(const Json& value) {
  return Json::parse(canonical(value));
}

std::string pretty(const Json& value) {
  return sorted(value).dump(2);
}

}  // namespace json_policy
