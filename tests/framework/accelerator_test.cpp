/*
 * Feeds shortcut texts to parse_accelerator and checks either the toolkit form or the reason for
 * the refusal. The parser splits at plus signs, ignores spaces and letter case in modifiers, and
 * needs exactly one known key.
 */
#include "framework/accelerator.h"

#include <gtest/gtest.h>

namespace {

TEST(Accelerator, TurnsInterfaceShortcutsIntoToolkitForm) {
  const struct {
    const char* text;
    // Modifiers come out in a fixed order whatever order the text has: both spellings with Space
    // put Shift before Control. Single letters become lowercase, and a comma is spelled out.
    const char* gtk;
  } cases[] = {
      {"CommandOrControl+Shift+Space", "<Shift><Control>space"},
      {"cmdorctrl + shift + space", "<Shift><Control>space"},
      {"Shift+CmdOrCtrl+Space", "<Shift><Control>space"},
      {"Alt+F4", "<Alt>F4"},
      {"Option+Command+K", "<Alt><Super>k"},
      {"Ctrl+Plus", "<Control>plus"},
      {"Super+,", "<Super>comma"},
      {"F12", "F12"},
      {"Control+ArrowUp", "<Control>Up"},
  };
  for (const auto& c : cases) {
    auto parsed = framework::parse_accelerator(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed->gtk, c.gtk) << c.text;
  }
}

TEST(Accelerator, RefusesShortcutsWithoutExactlyOneKnownKey) {
  const struct {
    const char* text;
    // Just the reason; the full message also quotes the shortcut as it was given. F0 and F25 fall
    // outside the function keys the parser knows.
    const char* cause;
  } cases[] = {
      {"", "an empty part"},
      {"Ctrl+", "an empty part"},
      {"Ctrl+Shift", "no key"},
      {"Ctrl+A+B", "more than one key"},
      {"Ctrl+Hyper", "unknown key `Hyper`"},
      {"F25", "unknown key `F25`"},
      {"F0", "unknown key `F0`"},
  };
  for (const auto& c : cases) {
    auto parsed = framework::parse_accelerator(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), fmt::format("invalid shortcut `{}`: {}", c.text, c.cause));
  }
}

}  // namespace
