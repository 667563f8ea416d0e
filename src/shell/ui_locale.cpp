/*
 * Keeps one process-wide interface language behind a reader-writer lock: the setter reduces a
 * locale to one of two tags, and the reader turns the stored tag into an environment entry. Both
 * hand out copies, so no caller holds a reference into the locked value.
 */
#include "shell/ui_locale.h"

#include <mutex>
#include <shared_mutex>

#include "common/text.h"

namespace ui_locale {
namespace {

struct Stored {
  std::shared_mutex lock;
  std::optional<std::string> locale;
};

// Never destroyed: the runtime supervisor may read it while the process exits.
Stored& UI_LOCALE() {
  static auto* const stored = new Stored;
  return *stored;
}

}  // namespace

std::optional<std::string> set_ui_locale(std::string_view locale) {
  const std::string normalized = text::ascii_lower(text::trim(locale));
  std::string recognised;
  // Only the first two letters count: "ZH_tw" is lowered to "zh_tw" and recognised as "zh-CN".
  if (normalized.starts_with("zh")) {
    recognised = "zh-CN";
  } else if (normalized.starts_with("en")) {
    recognised = "en";
  } else {
    return std::nullopt;
  }
  Stored& stored = UI_LOCALE();
  std::unique_lock lock(stored.lock);
  stored.locale = recognised;
  return recognised;
}

std::vector<std::pair<std::string, std::string>> runtime_locale_env() {
  Stored& stored = UI_LOCALE();
  std::shared_lock lock(stored.lock);
  if (!stored.locale) return {};
  return {{"CORVI_UI_LOCALE", *stored.locale}};
}

}  // namespace ui_locale
