#pragma once
// Replacing an installed folder (a Skill, a catalogue Skill, a plugin) so that
// a failure at any step leaves the old one in place: the entry at the target
// is renamed aside, the new one is placed, the caller's last step runs, and
// only then is the old entry removed. When placing or the last step fails,
// whatever was placed is removed and the old entry renamed back. A kill
// between two steps leaves the old entry whole under its aside name.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace staged_swap {

// "<folder>/.<name>.backup-<milliseconds since the epoch>": where an installed
// Skill waits while its replacement is put in place.
std::filesystem::path backup_path(const std::filesystem::path& folder, std::string_view name);

struct Swap {
  std::filesystem::path target;
  // Where the old entry waits; in the same file system as `target`.
  std::filesystem::path aside;
  // When set, nothing standing at `target` fails the swap before any change.
  bool old_required = false;
};

enum class Step { SetAside, Place, Commit };

struct Failure {
  Step step;
  // The failed step's own error text.
  std::string cause;
  // When undoing failed too: the error, and whether it was removing what had
  // been placed (the old entry then still waits aside) or renaming the old
  // entry back.
  std::optional<std::string> undo_error;
  bool undo_failed_removing = false;
};

struct Swapped {
  // The old entry could not be removed once the new one stood (it stays aside).
  std::optional<std::string> cleanup_error;
};

// `place` puts the new entry at `swap.target`; `commit`, when given, is the
// last step that must succeed for the new entry to stay.
std::expected<Swapped, Failure> replace(const Swap& swap, const std::function<Status()>& place,
                                        const std::function<Status()>& commit = {});

}  // namespace staged_swap
