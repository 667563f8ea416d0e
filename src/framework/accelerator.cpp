/*
 * Turns a shortcut text into one uniform form for the toolkit. parse_accelerator cuts the text at
 * each "+", trims and lowercases the part, and tries it as a modifier through modifier_of, then as
 * a key through key_of. Modifiers gather as bits and are written out in a fixed order, so
 * "Ctrl+Shift+a" and "shift+control+A" both give "<Shift><Control>a".
 */
#include "framework/accelerator.h"

#include <array>
#include <utility>

#include "common/text.h"

namespace framework {
namespace {

// One bit each, so that parts combine with OR and a repeated modifier changes nothing.
enum Modifier : unsigned { kShift = 1, kControl = 2, kAlt = 4, kSuper = 8 };

// Expects lower case. The either-or spellings mean Control while plain "cmd" means Super, so
// "CmdOrCtrl+S" and "Cmd+S" are different shortcuts. No value tells the caller to try the part as
// a key.
std::optional<unsigned> modifier_of(std::string_view lower) {
  static constexpr std::array<std::pair<std::string_view, unsigned>, 12> kModifiers{{
      {"commandorcontrol", kControl},
      {"cmdorctrl", kControl},
      {"commandorctrl", kControl},
      {"cmdorcontrol", kControl},
      {"control", kControl},
      {"ctrl", kControl},
      {"command", kSuper},
      {"cmd", kSuper},
      {"super", kSuper},
      {"meta", kSuper},
      {"shift", kShift},
      {"alt", kAlt},
  }};
  if (lower == "option") return kAlt;
  for (const auto& [name, modifier] : kModifiers)
    if (name == lower) return modifier;
  return std::nullopt;
}

// A one-character part is settled in the first branch, so a lone "f" is the letter and never
// reaches the function-key test.
std::optional<std::string> key_of(std::string_view part, std::string_view lower) {
  if (part.size() == 1) {
    const char c = lower[0];
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return std::string(1, c);
    static constexpr std::array<std::pair<char, std::string_view>, 11> kPunctuation{{
        {'-', "minus"},
        {'=', "equal"},
        {',', "comma"},
        {'.', "period"},
        {'/', "slash"},
        {';', "semicolon"},
        {'\'', "apostrophe"},
        {'[', "bracketleft"},
        {']', "bracketright"},
        {'\\', "backslash"},
        {'`', "grave"},
    }};
    for (const auto& [symbol, name] : kPunctuation)
      if (symbol == c) return std::string(name);
    return std::nullopt;
  }
  // "f12" gives 1, then 1 * 10 + 2 = 12. "f0", "f01" and "f25" are refused. Any word of two or
  // three characters starting with "f" ends in this branch, so such a name added to kNamed would
  // never match.
  if (lower.size() >= 2 && lower.size() <= 3 && lower[0] == 'f') {
    int number = 0;
    for (char c : lower.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      number = number * 10 + (c - '0');
    }
    if (number >= 1 && number <= 24 && lower[1] != '0') return "F" + std::to_string(number);
    return std::nullopt;
  }
  // The plus key needs a name because a literal "+" separates parts. Aliases share one result, as
  // "esc" and "escape" do, which keeps equal shortcuts equal.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 29> kNamed{{
      {"space", "space"},
      {"enter", "Return"},
      {"return", "Return"},
      {"tab", "Tab"},
      {"escape", "Escape"},
      {"esc", "Escape"},
      {"backspace", "BackSpace"},
      {"delete", "Delete"},
      {"del", "Delete"},
      {"insert", "Insert"},
      {"home", "Home"},
      {"end", "End"},
      {"pageup", "Page_Up"},
      {"pagedown", "Page_Down"},
      {"up", "Up"},
      {"down", "Down"},
      {"left", "Left"},
      {"right", "Right"},
      {"arrowup", "Up"},
      {"arrowdown", "Down"},
      {"arrowleft", "Left"},
      {"arrowright", "Right"},
      {"plus", "plus"},
      {"minus", "minus"},
      {"equal", "equal"},
      {"comma", "comma"},
      {"period", "period"},
      {"slash", "slash"},
      {"backquote", "grave"},
  }};
  for (const auto& [name, key] : kNamed)
    if (name == lower) return std::string(key);
  return std::nullopt;
}

}  // namespace

Result<Accelerator> parse_accelerator(std::string_view text) {
  const auto invalid = [&](std::string_view cause) {
    return failf("invalid shortcut `{}`: {}", text, cause);
  };
  unsigned modifiers = 0;
  std::optional<std::string> key;
  std::size_t start = 0;
  // start may equal the size: after a trailing "+", as in "Ctrl+", or for an empty text. That pass
  // yields an empty part and the error; a strict comparison would skip it. After the last part,
  // start is size + 1 and the loop ends.
  while (start <= text.size()) {
    const auto plus = text.find('+', start);
    const std::string_view part =
        text::trim(text.substr(start, plus == std::string_view::npos ? text.npos : plus - start));
    start = plus == std::string_view::npos ? text.size() + 1 : plus + 1;
    if (part.empty()) return invalid("an empty part");
    const std::string lower = text::ascii_lower(part);
    if (const auto modifier = modifier_of(lower)) {
      modifiers |= *modifier;
      continue;
    }
    // Modifiers may follow the key, but a second key is refused even if it repeats the first.
    if (key) return invalid("more than one key");
    key = key_of(part, lower);
    if (!key) return invalid(fmt::format("unknown key `{}`", part));
  }
  if (!key) return invalid("no key");
  std::string gtk;
  if (modifiers & kShift) gtk += "<Shift>";
  if (modifiers & kControl) gtk += "<Control>";
  if (modifiers & kAlt) gtk += "<Alt>";
  if (modifiers & kSuper) gtk += "<Super>";
  gtk += *key;
  return Accelerator{std::string(text), std::move(gtk)};
}

}  // namespace framework
