/*
 * Checks that CommandTable accepts only well-formed, unique names with a handler and finds them by
 * exact match. Entries go in through add(), as a list or singly, and come back through find(),
 * which gives null for a miss.
 */
#include "framework/command_table.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

// The two handlers are never called here; their addresses show which entry a lookup returned.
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

  // Near misses: changed case, added spaces, and one character too few or too many.
  for (const char* name : {"Show_main_window", "show_main_window ", " show_main_window", "show_main_windo",
                           "show_main_window_", "get_app_statu", "", "x"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(table.find(name), nullptr);
  }
}

TEST(CommandTable, RefusesMalformedAndRepeatedNamesOfAnyLength) {
  CommandTable table;
  const std::string long_name(64, 'a');
  for (std::string_view name :
       {std::string_view("tiny"), std::string_view("abcdefghijk"), std::string_view(long_name)})
    ASSERT_TRUE(table.add(name, CommandMode::Async, first)) << name;
  // Underscores may join words but not start or end a name, and capitals, hyphens, spaces and
  // non-ASCII bytes are refused.
  for (const char* name : {"", "Get_app_status", "get-app-status", "get app status", "_get_app_status",
                           "get_app_status_", "caf\xc3\xa9_status"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(table.add(name, CommandMode::Async, first));
  }
  // A different mode and handler do not excuse a repeated name, and the first registration stays
  // in force.
  EXPECT_EQ(table.add("abcdefghijk", CommandMode::Sync, second).error(),
            "command `abcdefghijk` is registered twice");
  EXPECT_FALSE(table.add("get_app_status", CommandMode::Async, nullptr));
  // Only the names of 4, 11 and 64 characters were kept; refused calls add nothing.
  EXPECT_EQ(table.entries().size(), 3u);
  EXPECT_EQ(table.find("abcdefghijk")->handler, first);

  // The shortest and the longest registered names are found; lengths beyond
  // them are not.
  EXPECT_NE(table.find("tiny"), nullptr);
  EXPECT_NE(table.find(long_name), nullptr);
  for (const std::string& name : {std::string("tin"), long_name + "a", std::string()})
    EXPECT_EQ(table.find(name), nullptr) << name;
  // An empty table must also answer a lookup.
  EXPECT_EQ(CommandTable().find(""), nullptr);
}

}  // namespace
