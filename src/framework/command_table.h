#pragma once
// The table of the interface's named commands: each name with its handler and
// whether it runs on the event-loop thread or as a task. Subsystems add their
// commands from their own commands.cpp; the table is filled once, while the
// application is built, and only read afterwards.

#include <cstddef>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "common/json_policy.h"
#include "common/result.h"
#include "framework/app.h"
#include "framework/command.h"

// Where a command's body runs.
enum class CommandMode {
  Sync,      // on the event-loop thread, answered before the dispatcher returns
  Async,     // as a detached task on task_pool()
  Blocking,  // as a detached job on blocking_pool(): file, process and window waits
};

// A command body: reads its arguments from the call (framework::arg) and
// answers with a JSON value or an error text.
using CommandHandler = Result<Json> (*)(const framework::AppHandle& app, const framework::CommandCall& call);

struct CommandEntry {
  std::string_view name;
  CommandMode mode;
  CommandHandler handler;
  // The bytes of arguments a page may send; 0 for the application's default.
  // Only commands whose arguments carry file bytes set it.
  std::size_t max_body_bytes = 0;
  // Where those bytes stand in the arguments (a JSON pointer, "*" for any
  // array index or member): read straight into binary values, never built as
  // arrays of numbers.
  std::string_view byte_arrays;
};

class CommandTable {
 public:
  // Names are ASCII snake_case, each added once; the table keeps the view, so
  // a name is a literal. Refuses a name that is malformed or already present.
  Status add(std::string_view name, CommandMode mode, CommandHandler handler, std::size_t max_body_bytes = 0,
             std::string_view byte_arrays = {});
  // Adds each in turn; stops at the first refusal.
  Status add(std::initializer_list<CommandEntry> entries);

  // The entry of exactly this name; null when there is none. A name longer or
  // shorter than every registered one is answered without a search.
  const CommandEntry* find(std::string_view name) const;

  // Every entry, sorted by name.
  const std::vector<CommandEntry>& entries() const { return entries_; }

  // The argument bounds of the commands that set their own, on top of the default.
  framework::IpcBodyLimits body_limits() const;

 private:
  std::vector<CommandEntry> entries_;
  std::size_t shortest_ = 0;
  std::size_t longest_ = 0;
};
