/*
 * Pins the rules of the command table: lookups match byte for byte, and malformed names, repeated
 * names and null handlers are refused without changing what is already stored. `first` and
 * `second` are distinct functions so that a lookup can prove which entry it found by comparing
 * pointers.
 */
#include "shell/command_table.h"

#include <gtest/gtest.h>

namespace {

Result<Json> first(const framework::AppHandle&, const framework::CommandCall&) {
  return Json(1);
}
Result<Json> second(const framework::AppHandle&, const framework::CommandCall&) {
  return Json(2);
}

TEST(CommandTable, MatchesExactNamesOnly) {
  CommandTable table;
  ASSERT_TRUE(table.add(
      {{"get_app_status", CommandMode::Async, first}, {"show_main_window", CommandMode::Sync, second}}));

  const CommandEntry* found = table.find("show_main_window");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->handler, second);
  EXPECT_EQ(found->mode, CommandMode::Sync);
  EXPECT_EQ(table.find("get_app_status")->handler, first);

  // Near misses of a registered name: other case, a space at either end, one byte short and one
  // byte over.
  for (const char* name : {"Show_main_window", "show_main_window ", " show_main_window", "show_main_windo",
                           "show_main_window_", "get_app_statu", "", "x"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(table.find(name), nullptr);
  }
}

TEST(CommandTable, RefusesMalformedAndRepeatedNames) {
  CommandTable table;
  ASSERT_TRUE(table.add("abcdefghijk", CommandMode::Async, first));  // 11 bytes
  // Names of 11 and 37 bytes are accepted here, while those of 10 and 38 bytes in the list below
  // are refused, which fixes both ends of the length range.
  ASSERT_TRUE(
      table.add(std::string_view("a234567890123456789012345678901234567", 37), CommandMode::Async, first));
  for (const char* name : {"abcdefghij", "a2345678901234567890123456789012345678", "Get_app_status",
                           "get-app-status", "get app status", "_get_app_status"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(table.add(name, CommandMode::Async, first));
  }
  // The repeat differs in mode and handler and is still refused, because the name alone decides;
  // the first handler stays in place.
  EXPECT_EQ(table.add("abcdefghijk", CommandMode::Sync, second).error(),
            "command `abcdefghijk` is registered twice");
  EXPECT_FALSE(table.add("get_app_status", CommandMode::Async, nullptr));
  EXPECT_EQ(table.entries().size(), 2u);
  EXPECT_EQ(table.find("abcdefghijk")->handler, first);
}

}  // namespace
