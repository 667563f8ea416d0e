// The interface language read from the environment's text, and the native
// texts: every one in both languages, with the same places for values.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "framework/interface_locale.h"
#include "framework/menu_texts.h"
#include "harness/harness_texts.h"
#include "plugins/plugin_texts.h"
#include "shell/windows.h"

namespace {

using interface_locale::Language;

// Each row gives a whole environment, so the process's own variables play no part. Together the
// rows fix the order of precedence: LANGUAGE, then LC_ALL, LC_MESSAGES and LANG. With LC_ALL
// "zh_CN" and LC_MESSAGES "en_US", the result is Chinese.
TEST(InterfaceLocale, FollowsTheEnvironmentByItsText) {
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    Language language;
  } cases[] = {
      {"nothing set", {}, Language::English},
      {"a Chinese LANG, installed or not", {{"LANG", "zh_CN.UTF-8"}}, Language::Chinese},
      {"a bare zh", {{"LANG", "zh"}}, Language::Chinese},
      {"Traditional Chinese", {{"LANG", "zh_TW.Big5"}}, Language::Chinese},
      {"upper case", {{"LANG", "ZH_CN"}}, Language::Chinese},
      {"LC_ALL over LANG", {{"LC_ALL", "en_US.UTF-8"}, {"LANG", "zh_CN.UTF-8"}}, Language::English},
      {"LC_MESSAGES over LANG", {{"LC_MESSAGES", "zh_CN.UTF-8"}, {"LANG", "en_GB.UTF-8"}}, Language::Chinese},
      {"LC_ALL over LC_MESSAGES", {{"LC_ALL", "zh_CN"}, {"LC_MESSAGES", "en_US"}}, Language::Chinese},
      {"an empty LC_ALL is unset", {{"LC_ALL", ""}, {"LANG", "zh_CN.UTF-8"}}, Language::Chinese},
      {"LANGUAGE first", {{"LANGUAGE", "zh_CN:en"}, {"LANG", "en_US.UTF-8"}}, Language::Chinese},
      {"only LANGUAGE's first entry", {{"LANGUAGE", "en:zh_CN"}, {"LANG", "zh_CN.UTF-8"}}, Language::English},
      {"an empty LANGUAGE entry is unset", {{"LANGUAGE", ":zh"}, {"LANG", "zh_CN"}}, Language::Chinese},
      {"C is English", {{"LANG", "C"}}, Language::English},
      {"POSIX is English", {{"LC_ALL", "POSIX"}, {"LANG", "zh_CN"}}, Language::English},
      {"another language is English", {{"LANG", "fr_FR.UTF-8"}}, Language::English},
  };
  for (const auto& c : cases) {
    // Answers as getenv does: null for a name that is not in the row, the stored text otherwise,
    // even when it is empty. That keeps unset and empty apart, so the empty LC_ALL row tests a
    // case of its own. The pointer stays valid because the row outlives the call.
    const Language found = interface_locale::from_environment([&](const char* name) -> const char* {
      const auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(found, c.language) << c.name;
  }
  EXPECT_EQ(interface_locale::tag(Language::Chinese), "zh-CN");
  EXPECT_EQ(interface_locale::tag(Language::English), "en");
}

TEST(InterfaceLocale, NativeTextsHaveBothLanguagesWithTheSamePlaces) {
  // The lists are copied into one vector so that a single loop covers them and the two single
  // items. A new list of texts is checked only once it is added here.
  std::vector<interface_locale::Texts> all(framework::menu_texts::kAll.begin(),
                                           framework::menu_texts::kAll.end());
  all.insert(all.end(), harness::kHarnessTexts.begin(), harness::kHarnessTexts.end());
  all.insert(all.end(), plugin_manager::kPluginTexts.begin(), plugin_manager::kPluginTexts.end());
  all.push_back(windows::kQuickCorviItem);
  all.push_back(windows::kBackToCorviItem);
  const auto places = [](std::string_view text) {
    std::size_t count = 0;
    // Moves on by two characters, past the pair just found, so "{} of {}" counts as two. A place
    // written with a number or a format inside the braces would not be counted.
    for (std::size_t at = text.find("{}"); at != std::string_view::npos; at = text.find("{}", at + 2))
      ++count;
    return count;
  };
  for (const auto& texts : all) {
    EXPECT_FALSE(texts.english.empty());
    EXPECT_FALSE(texts.chinese.empty()) << texts.english;
    EXPECT_EQ(places(texts.english), places(texts.chinese)) << texts.english;
  }
}

TEST(InterfaceLocale, SaysTheTextOfTheCurrentLanguage) {
  // The current language is shared by the whole process, so it is put back at the end for the
  // tests that follow. The checks in between are EXPECT, which carries on after a failure and so
  // still reaches that last step.
  const Language before = interface_locale::current();
  interface_locale::set(Language::Chinese);
  EXPECT_EQ(interface_locale::say(framework::menu_texts::kQuit, "Corvi"), "退出 Corvi");
  interface_locale::set(Language::English);
  EXPECT_EQ(interface_locale::say(framework::menu_texts::kQuit, "Corvi"), "Quit Corvi");
  interface_locale::set(before);
}

}  // namespace
