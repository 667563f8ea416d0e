#include "shell/ui_locale.h"

#include <gtest/gtest.h>

namespace ui_locale {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// One test: the stored locale is process-wide and starts empty.
TEST(UiLocale, KeepsTheLastRecognisedLocaleForChildren) {
  EXPECT_EQ(runtime_locale_env(), Env{});

  const struct {
    const char* given;
    std::optional<std::string> answer;
    const char* stored_after;
  } steps[] = {
      {" \u3000zh-Hans\t", "zh-CN", "zh-CN"},
      {"fr", std::nullopt, "zh-CN"},  // unrecognised: the earlier locale stays
      {"EN-us", "en", "en"},
      {"ZH_cn", "zh-CN", "zh-CN"},
      {"english", "en", "en"},
      {"z", std::nullopt, "en"},
      {"", std::nullopt, "en"},
      {"   ", std::nullopt, "en"},
      {"zh-TW", "zh-CN", "zh-CN"},
      {"\u00e9n", std::nullopt, "zh-CN"},  // only ASCII letters are lower-cased
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.given);
    EXPECT_EQ(set_ui_locale(step.given), step.answer);
    EXPECT_EQ(runtime_locale_env(), (Env{{"CORVI_UI_LOCALE", step.stored_after}}));
  }
}

}  // namespace
}  // namespace ui_locale
