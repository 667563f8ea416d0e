/*
 * Keeps the commands sorted by name, so that both adding and finding use a binary search. Adding
 * refuses malformed names, null handlers and duplicates with a message that names the command.
 * Finding returns a pointer into the table's own entries, so look commands up after the last one
 * is added.
 */
#include "shell/command_table.h"

#include <algorithm>

namespace {

bool well_formed(std::string_view name) {
  if (name.size() < CommandTable::kMinNameBytes || name.size() > CommandTable::kMaxNameBytes) return false;
  // The length test above has to come first, as front() and back() need a name that is not empty.
  if (name.front() == '_' || name.back() == '_') return false;
  return std::ranges::all_of(
      name, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

}  // namespace

Status CommandTable::add(std::string_view name, CommandMode mode, CommandHandler handler) {
  if (!well_formed(name)) return failf("command name `{}` is not snake_case of 11 to 37 bytes", name);
  if (handler == nullptr) return failf("command `{}` has no handler", name);
  // One search serves two purposes: it lands on an equal name if there is one, and otherwise on
  // the place where inserting keeps the order.
  const auto at = std::ranges::lower_bound(entries_, name, std::less{}, &CommandEntry::name);
  if (at != entries_.end() && at->name == name) return failf("command `{}` is registered twice", name);
  entries_.insert(at, CommandEntry{name, mode, handler});
  return {};
}

Status CommandTable::add(std::initializer_list<CommandEntry> entries) {
  for (const CommandEntry& entry : entries) {
    // Stops at the first refusal; the entries added before it stay in the table.
    if (Status added = add(entry.name, entry.mode, entry.handler); !added) return added;
  }
  return {};
}

const CommandEntry* CommandTable::find(std::string_view name) const {
  // Lengths outside the table's range never match, without any comparison.
  if (name.size() < kMinNameBytes || name.size() > kMaxNameBytes) return nullptr;
  // For an unknown name the search lands on the next greater one or the end, hence the test for
  // equality.
  const auto at = std::ranges::lower_bound(entries_, name, std::less{}, &CommandEntry::name);
  return at != entries_.end() && at->name == name ? &*at : nullptr;
}
