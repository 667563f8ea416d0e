#pragma once
// The language the interface shows, kept for the Node.js children started
// after it is set.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ui_locale {

// Stores "zh-CN" for a locale starting "zh" and "en" for one starting "en"
// (after trimming and ASCII lower-casing) and answers it; anything else
// changes nothing and answers none.
std::optional<std::string> set_ui_locale(std::string_view locale);

// [("CORVI_UI_LOCALE", locale)] once a locale was stored, else empty.
std::vector<std::pair<std::string, std::string>> runtime_locale_env();

}  // namespace ui_locale
