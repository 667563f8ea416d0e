/*
 * Cross-checks three views of the application's commands: the registered table, the lists in
 * `kPermissions` and the permission set the context uses. The first two tests compare them in
 * opposite directions, so a command missing on either side fails one of them. The third adds up
 * the subsystems' own tables and expects the same total as the application's, and the last one
 * pins which command may receive a large body.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "framework/command_table.h"
#include "shell/app_commands.h"
#include "shell/corvi_context.h"
#include "shell/corvi_desktop_lib.h"

namespace {

// Each application command with the permissions of app_commands.json that
// grant it.
std::map<std::string_view, int> granted_commands() {
  // `operator[]` starts a new key at 0, so a command listed once ends at 1 and one listed by two
  // permissions ends at 2. The keys are views and borrow their text from `kPermissions`.
  std::map<std::string_view, int> granted;
  for (const app_commands::Permission& permission : app_commands::kPermissions)
    for (std::string_view command : permission.commands)
      ++granted[command];
  return granted;
}

TEST(CommandList, EveryRegisteredCommandIsGrantedToBothWindows) {
  const auto table = corvi_desktop_lib::command_table();
  ASSERT_TRUE(table) << table.error();
  const auto permissions = corvi_context::permission_set();
  ASSERT_TRUE(permissions) << permissions.error();
  const auto granted = granted_commands();
  for (const CommandEntry& entry : table->entries()) {
    SCOPED_TRACE(entry.name);
    // A map's `count` is 0 or 1, so this tests presence alone; repeated grants show in the mapped
    // value, which the next test reads.
    EXPECT_EQ(granted.count(entry.name), 1u) << "not in app_commands.json";
    for (const char* window : {"main", "quick-corvi"})
      EXPECT_TRUE(permissions->check(entry.name, window, true)) << window;
  }
}

TEST(CommandList, EveryGrantedCommandIsRegistered) {
  const auto table = corvi_desktop_lib::command_table();
  ASSERT_TRUE(table) << table.error();
  const auto granted = granted_commands();
  for (const auto& [command, permissions] : granted)
    EXPECT_EQ(permissions, 1) << command << " is granted by more than one permission";
  for (const auto& [command, permissions] : granted)
    EXPECT_NE(table->find(command), nullptr) << command << " is granted but not registered";
}

TEST(CommandList, TheApplicationTableIsEverySubsystemsShareWithOwnHandlers) {
  std::size_t registered = 0;
  for (const framework::Subsystem& subsystem : corvi_desktop_lib::subsystems()) {
    // Each subsystem fills a fresh table, so the size added below is its own share.
    CommandTable table;
    ASSERT_TRUE(subsystem.register_commands(table)) << subsystem.name;
    EXPECT_FALSE(table.entries().empty());
    registered += table.entries().size();
  }
  const auto all = corvi_desktop_lib::command_table();
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->entries().size(), registered);
  // Inserting a function pointer that is already in the set returns false, so two commands that
  // share a handler fail under the later one's name.
  std::set<CommandHandler> handlers;
  for (const CommandEntry& entry : all->entries())
    EXPECT_TRUE(handlers.insert(entry.handler).second) << entry.name;
}

}  // namespace

namespace {

// Only the commands that carry file bytes read more than the default, and
// those bytes are read straight into binary values.
TEST(CommandList, LargeArgumentsOnlyWhereFileBytesTravel) {
  const auto table = corvi_desktop_lib::command_table();
  ASSERT_TRUE(table) << table.error();
  const framework::IpcBodyLimits limits = table->body_limits();
  // A lower bound, not the exact limit: 8 * 25 * 1024 * 1024 is 209,715,200 bytes, or 200 MiB.
  EXPECT_GE(limits.for_command("import_composer_attachments"), std::size_t{8} * 25 * 1024 * 1024);
  EXPECT_EQ(limits.byte_arrays_for("import_composer_attachments"), "/attachments/*/bytes");
  EXPECT_EQ(limits.for_command("save_conversation"), limits.default_bytes);
  EXPECT_EQ(limits.byte_arrays_for("save_conversation"), "");
}

}  // namespace
