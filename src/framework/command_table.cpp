/*
 * Keeps the commands in one vector sorted by name, so lookups can use binary search. Adding checks
 * the name and handler, inserts in place and widens the range of name lengths that lookups test
 * first.
 */
#include "framework/command_table.h"

#include <algorithm>

namespace {

// Digits may lead and inner underscores may repeat: "2d__x" passes, "_x" and "x_" do not.
bool well_formed(std::string_view name) {
  if (name.empty() || name.front() == '_' || name.back() == '_') return false;
  return std::ranges::all_of(
      name, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

}  // namespace

Status CommandTable::add(std::string_view name, CommandMode mode, CommandHandler handler,
                         std::size_t max_body_bytes, std::string_view byte_arrays) {
  if (!well_formed(name)) return failf("command name `{}` is not snake_case", name);
  if (handler == nullptr) return failf("command `{}` has no handler", name);
  // One search serves both needs: a duplicate would stand here, and inserting here keeps the
  // order.
  const auto at = std::ranges::lower_bound(entries_, name, std::less{}, &CommandEntry::name);
  if (at != entries_.end() && at->name == name) return failf("command `{}` is registered twice", name);
  entries_.insert(at, CommandEntry{name, mode, handler, max_body_bytes, byte_arrays});
  // The first entry sets the minimum outright, since min with the initial 0 would stay 0.
  shortest_ = entries_.size() == 1 ? name.size() : std::min(shortest_, name.size());
  longest_ = std::max(longest_, name.size());
  return {};
}

// Entries added before a refusal stay in the table.
Status CommandTable::add(std::initializer_list<CommandEntry> entries) {
  for (const CommandEntry& entry : entries)
    CORVI_TRY_STATUS(add(entry.name, entry.mode, entry.handler, entry.max_body_bytes, entry.byte_arrays));
  return {};
}

// The pointer leads into the vector, so a later add can invalidate it.
const CommandEntry* CommandTable::find(std::string_view name) const {
  // Every lookup of the dispatcher comes through here; lengths outside the
  // registered range never match, without any comparison.
  if (name.size() < shortest_ || name.size() > longest_) return nullptr;
  const auto at = std::ranges::lower_bound(entries_, name, std::less{}, &CommandEntry::name);
  return at != entries_.end() && at->name == name ? &*at : nullptr;
}

framework::IpcBodyLimits CommandTable::body_limits() const {
  framework::IpcBodyLimits limits;
  for (const CommandEntry& entry : entries_) {
    // Commands left at 0 get no entry here.
    if (entry.max_body_bytes != 0) limits.by_command.emplace(entry.name, entry.max_body_bytes);
    if (!entry.byte_arrays.empty()) limits.byte_arrays.emplace(entry.name, entry.byte_arrays);
  }
  return limits;
}
