/*
 * Checks JSON text in one forward pass, without recursion or heap allocation. A loop in run()
 * moves between expecting a value, a key or whatever may follow a value, and keeps the open
 * containers on a fixed stack. The helpers share one cursor and move it past what they accept. Any
 * refusal ends the whole scan, so the cursor's place after a failure does not matter. A Scan
 * therefore serves for a single run.
 */
#include "storage/stored_json.h"

#include <array>
#include <cstddef>
#include <cstring>

#include "common/text.h"

namespace stored_json {
namespace {

// Also the size of the level stack, so the test before each push keeps writes inside the array:
// the 64th nested container is accepted and the 65th refused.
constexpr std::size_t kMaxDepth = 64;
constexpr std::size_t kMaxNumber = 32;

// Bytes that stand for themselves inside a string: printable ASCII but the
// quote and the backslash.
constexpr std::array<bool, 256> kPlain = [] {
  // Bytes from 0x80 up stay false, which makes string() stop at them and hand them to the UTF-8
  // check.
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c)
    plain[c] = c != '"' && c != '\\';
  return plain;
}();

bool digit(char c) {
  return c >= '0' && c <= '9';
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Scan {
 public:
  // Keeps only pointers into the text, which must outlive the scan.
  explicit Scan(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool run() {
    enum class Next { Value, Key, After } next = Next::Value;
    for (;;) {
      skip_space();
      // Text may end only after a finished value with nothing open. Empty text still expects a
      // value and fails; "[1" ends with depth 1 and fails too.
      if (p_ == end_) return next == Next::After && depth_ == 0;
      switch (next) {
        case Next::Value:
          if (*p_ == '{' || *p_ == '[') {
            if (depth_ == kMaxDepth) return false;
            const bool object = *p_ == '{';
            stack_[depth_++] = Level{.object = object, .has_key = false, .key = nullptr, .key_size = 0};
            ++p_;
            skip_space();
            // An empty container must be closed here, since the Key and Value states accept no
            // closing bracket. That is also why "[1,]" fails: after the comma, "]" is tried as a
            // number.
            if (p_ != end_ && *p_ == (object ? '}' : ']')) {
              ++p_;
              --depth_;
              next = Next::After;
            } else {
              next = object ? Next::Key : Next::Value;
            }
            continue;
          }
          if (!scalar()) return false;
          next = Next::After;
          continue;
        case Next::Key: {
          std::string_view key;
          if (*p_ != '"' || !string(&key)) return false;
          Level& level = stack_[depth_ - 1];
          // Strictly ascending order rules out repeats by comparing with just the previous key:
          // "a" then "b" passes, while "a" then "a" or "b" then "a" is refused.
          if (level.has_key && !(std::string_view(level.key, level.key_size) < key)) return false;
          // The key is remembered as a pointer into the scanned text, not copied.
          level.key = key.data();
          level.key_size = key.size();
          level.has_key = true;
          skip_space();
          if (p_ == end_ || *p_ != ':') return false;
          ++p_;
          next = Next::Value;
          continue;
        }
        case Next::After: {
          if (depth_ == 0) return false;  // text after the value
          const Level& level = stack_[depth_ - 1];
          if (*p_ == ',') {
            ++p_;
            next = level.object ? Next::Key : Next::Value;
          } else if (*p_ == (level.object ? '}' : ']')) {
            ++p_;
            // The state stays After, because the closed container is itself a finished value of
            // its parent or of the whole text.
            --depth_;
          } else {
            return false;
          }
          continue;
        }
      }
    }
  }

 private:
  // Left uninitialised until used: the scan runs once per stored row.
  struct Level {
    bool object;
    // Tells an object with no key yet from one whose last key is the empty string, which also has
    // size 0.
    bool has_key;
    const char* key;  // the last key of an object
    std::size_t key_size;
  };

  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t'))
      ++p_;
  }

  bool scalar() {
    switch (*p_) {
      case '"':
        return string(nullptr);
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default:
        return number();
    }
  }

  bool word(std::string_view expected) {
    // The length is compared first so that memcmp cannot read past the end of the text.
    if (static_cast<std::size_t>(end_ - p_) < expected.size() ||
        std::memcmp(p_, expected.data(), expected.size()) != 0)
      return false;
    p_ += expected.size();
    return true;
  }

  bool number() {
    const char* start = p_;
    if (p_ != end_ && *p_ == '-') ++p_;
    if (p_ == end_ || !digit(*p_)) return false;
    // After a leading zero no further digits are taken. In "012" the number ends at "0", and run()
    // then refuses the "1" as neither a comma nor a closing bracket.
    if (*p_++ != '0')
      while (p_ != end_ && digit(*p_))
        ++p_;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ != end_ && digit(*p_))
        ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      // Marks the first digit after any sign, so only digits count toward the limit: "1e5" and
      // "1e-12" pass, "1e100" and "1e" do not.
      const char* exponent = p_;
      while (p_ != end_ && digit(*p_))
        ++p_;
      // Longer exponents may overflow, which the reader refuses.
      if (p_ == exponent || p_ - exponent > 2) return false;
    }
    // The length covers the sign, point and exponent as well as the digits.
    return static_cast<std::size_t>(p_ - start) <= kMaxNumber;
  }

  // A string from its opening quote; `key` receives its bytes when it has no
  // escapes (a key with escapes is left to the reader).
  bool string(std::string_view* key) {
    const char* start = ++p_;
    for (;;) {
      while (p_ != end_ && kPlain[static_cast<unsigned char>(*p_)])
        ++p_;
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        if (key != nullptr) *key = std::string_view(start, p_ - start);
        ++p_;
        return true;
      }
      if (c == '\\') {
        // The key test comes first, so a backslash in a key is refused even when the escape is
        // valid.
        if (key != nullptr || !escape()) return false;
      } else if (c < 0x20 || !utf8_run()) {
        return false;
      }
    }
  }

  bool escape() {
    ++p_;
    if (p_ == end_) return false;
    switch (*p_) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        ++p_;
        return true;
      case 'u': {
        // The cursor is on the "u", so five bytes must remain: the letter and its four hex digits.
        if (end_ - p_ < 5) return false;
        int code = 0;
        for (int i = 1; i <= 4; ++i) {
          const int digit_value = hex(p_[i]);
          if (digit_value < 0) return false;
          // For 00e9 the value goes 0, 0, 14, then 14 * 16 + 9 = 233.
          code = code * 16 + digit_value;
        }
        // Surrogates must pair up; left to the reader.
        if (code >= 0xD800 && code <= 0xDFFF) return false;
        p_ += 5;
        return true;
      }
      default:
        return false;
    }
  }

  // A run of bytes past ASCII: well-formed UTF-8 as a whole, since no
  // sequence holds an ASCII byte.
  bool utf8_run() {
    const char* start = p_;
    while (p_ != end_ && static_cast<unsigned char>(*p_) >= 0x80)
      ++p_;
    return text::is_valid_utf8(std::string_view(start, p_ - start));
  }

  const char* p_;
  const char* end_;
  std::array<Level, kMaxDepth> stack_;
  std::size_t depth_ = 0;
};

}  // namespace

bool plainly_sound(std::string_view text) {
  return Scan(text).run();
}

}  // namespace stored_json
