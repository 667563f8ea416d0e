#include "files/staged_swap.h"

#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "common/timestamps.h"

namespace staged_swap {
namespace fs = std::filesystem;
namespace {

bool entry_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

// Takes away what was placed and puts the old entry back.
Failure undo(Failure failure, const Swap& swap, bool set_aside) {
  std::error_code error;
  if (entry_exists(swap.target)) {
    fs::remove_all(swap.target, error);
    if (error) {
      failure.undo_error = error.message();
      failure.undo_failed_removing = true;
      return failure;
    }
  }
  if (set_aside) {
    fs::rename(swap.aside, swap.target, error);
    if (error) failure.undo_error = error.message();
  }
  return failure;
}

}  // namespace

fs::path backup_path(const fs::path& folder, std::string_view name) {
  const auto now = static_cast<std::uint64_t>(system_time_millis(std::chrono::system_clock::now()));
  return folder / fmt::format(".{}.backup-{}", name, now);
}

std::expected<Swapped, Failure> replace(const Swap& swap, const std::function<Status()>& place,
                                        const std::function<Status()>& commit) {
  std::error_code error;
  const bool old_present = entry_exists(swap.target);
  if (old_present || swap.old_required) {
    fs::rename(swap.target, swap.aside, error);
    if (error) return std::unexpected(Failure{.step = Step::SetAside, .cause = error.message()});
  }
  const bool set_aside = old_present || swap.old_required;
  if (Status placed = place(); !placed)
    return std::unexpected(
        undo(Failure{.step = Step::Place, .cause = std::move(placed.error())}, swap, set_aside));
  if (commit) {
    if (Status committed = commit(); !committed)
      return std::unexpected(
          undo(Failure{.step = Step::Commit, .cause = std::move(committed.error())}, swap, set_aside));
  }
  Swapped swapped;
  if (set_aside) {
    fs::remove_all(swap.aside, error);
    if (error) swapped.cleanup_error = error.message();
  }
  return swapped;
}

}  // namespace staged_swap
