#pragma once
// The language the interface and the native texts speak: English or
// Simplified Chinese. It starts as the environment's (LANGUAGE, LC_ALL,
// LC_MESSAGES, LANG, read as text, so a Chinese environment counts whether or
// not its system locale is installed) and follows the interface once the
// interface names its own.

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace interface_locale {

enum class Language { English, Chinese };

// The language the environment asks for: the first entry of LANGUAGE, else
// the first set of LC_ALL, LC_MESSAGES and LANG; Chinese for a name starting
// "zh", English for anything else (C and POSIX included).
Language from_environment(const std::function<const char*(const char*)>& getenv);

// Its web tag: "zh-CN" or "en".
std::string_view tag(Language language);

// The current language: the environment's until `set` names another.
Language current();
void set(Language language);

// One native text in both languages; "{}" marks where a value goes, the
// same number of times in each.
struct Texts {
  std::string_view english;
  std::string_view chinese;
};

// The text in the current language.
std::string_view pick(const Texts& texts);

// The text in the current language with `values` in its "{}" places.
template <typename... Values>
std::string say(const Texts& texts, const Values&... values) {
  return fmt::format(fmt::runtime(pick(texts)), values...);
}

}  // namespace interface_locale
