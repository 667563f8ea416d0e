/*
 * Chooses between the English and the Chinese form of native texts. The first use of the current
 * language reads the environment once; after that only `set` changes it, from any thread, and
 * `pick` follows at its next call.
 */
#include "framework/interface_locale.h"

#include <atomic>
#include <cstdlib>

#include "common/text.h"

namespace interface_locale {
namespace {

Language of_name(std::string_view name) {
  return text::ascii_lower(text::trim(name)).starts_with("zh") ? Language::Chinese : Language::English;
}

std::atomic<Language>& CURRENT() {
  static std::atomic<Language> current{from_environment([](const char* name) { return std::getenv(name); })};
  return current;
}

}  // namespace

Language from_environment(const std::function<const char*(const char*)>& getenv) {
  if (const char* language = getenv("LANGUAGE"); language != nullptr) {
    const std::string_view list = language;
    const std::string_view first = list.substr(0, list.find(':'));
    // "zh_TW:en" is judged by "zh_TW" alone and gives Chinese. An empty first entry, as in ":zh",
    // skips the whole list and falls through to LC_ALL.
    if (!text::trim(first).empty()) return of_name(first);
  }
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = getenv(variable);
    if (value != nullptr && !text::trim(value).empty()) return of_name(value);
  }
  return Language::English;
}

std::string_view tag(Language language) {
  return language == Language::Chinese ? "zh-CN" : "en";
}

Language current() {
  return CURRENT().load(std::memory_order_relaxed);
}

void set(Language language) {
  CURRENT().store(language, std::memory_order_relaxed);
}

std::string_view pick(const Texts& texts) {
  return current() == Language::Chinese ? texts.chinese : texts.english;
}

}  // namespace interface_locale
