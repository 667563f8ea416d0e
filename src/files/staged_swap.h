#pragma once
// Replacing or removing an installed folder (a Skill, a catalogue Skill, a
// plugin) together with the record that names it (skill-state.json,
// plugins.json) so that a kill at any step leaves the complete old folder with
// its record or the complete new one with its record.
//
// Every entry of one swap lies in the target's folder, so each step is one
// rename: the new folder is assembled at `fresh`, the old one waits at `old`,
// and an intent file records the swap, with the change the record must get,
// from before the first rename until that change is written. `recover`, run
// before a subsystem's next operation, reads the intents it finds: a swap whose
// new folder had not been put in place is undone, any other is finished (the
// record change is applied again, which must give the same result twice).

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_policy.h"
#include "common/result.h"
#include "files/process_lock.h"

namespace staged_swap {

// Writes the record change an intent holds; called by a swap and by recovery.
using Commit = std::function<Status(const Json& change)>;

struct Failure {
  // The failed step's own error text.
  std::string cause;
  // Undoing the swap failed too: its entries and intent stay for `recover`.
  std::optional<std::string> undo_error;
};

struct Swapped {
  // The old folder could not be removed once the new one stood.
  std::optional<std::string> cleanup_error;
};

class Stage {
 public:
  // Names the entries of one swap of `folder`/`name`; creates nothing.
  explicit Stage(const std::filesystem::path& folder, std::string_view name);
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;
  // Removes what is left at `fresh` unless a failed undo left the swap to `recover`.
  ~Stage();

  const std::filesystem::path& target() const { return target_; }
  // Where the caller assembles the new folder; nothing there means a removal.
  const std::filesystem::path& fresh() const { return fresh_; }

  // Runs the swap: the intent, the old folder aside, the new one in place,
  // `commit(change)`, the intent removed, the old folder removed. With
  // `old_required`, a missing old folder fails before any change. A failure
  // before the intent is removed undoes every step.
  std::expected<Swapped, Failure> run(const Json& change, const Commit& commit, bool old_required = false);

 private:
  std::filesystem::path target_;
  std::filesystem::path stem_;
  std::filesystem::path fresh_;
  std::filesystem::path old_;
  std::filesystem::path intent_;
  bool left_to_recovery_ = false;
  // Shared with every other swap of the folder in any process; a recovery of
  // another process leaves the folder alone while it is held.
  process_lock::Lock swapping_;
};

// Finishes or undoes every swap in `folder` whose intent a killed run left,
// and removes the staged and old folders of swaps that ended; entries of
// swaps still running are left alone: while another process has a swap in the
// folder, nothing is touched. The first failure is
// answered after every swap was tried.
Status recover(const std::filesystem::path& folder, const Commit& commit);

}  // namespace staged_swap
