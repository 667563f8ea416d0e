#include "files/staged_swap.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "common/fault_hook.h"
#include "common/log.h"
#include "common/timestamps.h"
#include "files/file_reads.h"
#include "files/path_safety.h"
#include "files/private_files.h"

namespace staged_swap {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kSwap = ".swap-";
constexpr std::string_view kIntent = ".intent";
constexpr std::string_view kFresh = ".new";
constexpr std::string_view kOld = ".old";

// The swaps of this process that have not ended, by the stem their entries share.
std::mutex& running_guard() {
  static auto* guard = new std::mutex;
  return *guard;
}
std::set<fs::path>& running() {
  static auto* stems = new std::set<fs::path>;
  return *stems;
}

bool entry_there(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

Status move_entry(const fs::path& from, const fs::path& to) {
  std::error_code error;
  fs::rename(from, to, error);
  if (error) return fail(error.message());
  return {};
}

Status remove_entry(const fs::path& path) {
  std::error_code error;
  fs::remove_all(path, error);
  if (error) return fail(error.message());
  return {};
}

fs::path with_suffix(const fs::path& stem, std::string_view suffix) {
  return fs::path(stem.native() + std::string(suffix));
}

// "<folder>/.<name>.swap-<milliseconds>-<count>": unique within the process,
// and the folder's own listing tells it from every other swap's.
fs::path new_stem(const fs::path& folder, std::string_view name) {
  static std::atomic<std::uint64_t> count{0};
  const auto now = static_cast<std::uint64_t>(system_time_millis(std::chrono::system_clock::now()));
  return folder / fmt::format(".{}{}{}-{}", name, kSwap, now, count++);
}

// Shared by the swaps of `folder` in every process, and taken alone by a
// recovery in a process with no swap of its own there. Beside the folder, so
// that its listing holds the swaps' entries only.
fs::path lock_file(const fs::path& folder) {
  return folder.parent_path() / fmt::format(".{}.swaps.lock", folder.filename().native());
}

// The stem of a swap entry's name and what follows it, when it is one.
std::optional<std::pair<fs::path, std::string_view>> split_entry(const fs::path& entry) {
  const std::string name = entry.filename().native();
  if (!name.starts_with('.') || name.find(kSwap) == std::string::npos) return std::nullopt;
  for (const std::string_view suffix : {kIntent, kFresh, kOld}) {
    if (name.ends_with(suffix))
      return std::pair{fs::path(entry.native().substr(0, entry.native().size() - suffix.size())), suffix};
  }
  return std::nullopt;
}

// Undoes a swap whose new folder is not in place, or finishes one whose new
// folder is (or that only removes). `in_place` says which.
Status settle(const fs::path& target, const fs::path& fresh, const fs::path& old, const fs::path& intent,
              bool in_place, const Json& change, const Commit& commit) {
  if (!in_place) {
    if (!entry_there(target) && entry_there(old)) CORVI_TRY_STATUS(move_entry(old, target));
    CORVI_TRY_STATUS(remove_entry(fresh));
    return remove_entry(intent);
  }
  CORVI_TRY_STATUS(commit(change));
  CORVI_TRY_STATUS(remove_entry(intent));
  return remove_entry(old);
}

}  // namespace

Stage::Stage(const fs::path& folder, std::string_view name)
    : target_(folder / name),
      stem_(new_stem(folder, name)),
      swapping_(process_lock::Lock::hold(lock_file(folder), process_lock::Mode::Shared)) {
  fresh_ = with_suffix(stem_, kFresh);
  old_ = with_suffix(stem_, kOld);
  intent_ = with_suffix(stem_, kIntent);
  std::lock_guard lock(running_guard());
  running().insert(stem_);
}

Stage::~Stage() {
  if (!left_to_recovery_) {
    std::error_code ignored;
    fs::remove_all(fresh_, ignored);
  }
  std::lock_guard lock(running_guard());
  running().erase(stem_);
}

std::expected<Swapped, Failure> Stage::run(const Json& change, const Commit& commit, bool old_required) {
  const bool has_fresh = entry_there(fresh_);
  const bool has_old = entry_there(target_);
  if (old_required && !has_old) return std::unexpected(Failure{.cause = "No such file or directory"});
  Json intent = Json::object();
  intent["change"] = change;
  intent["fresh"] = has_fresh;
  const auto step = [](std::string_view name, const std::function<Status()>& work) -> Status {
    CORVI_TRY_STATUS(fault_hook::at(name));
    return work();
  };
  if (Status written = step("swap: write the intent",
                            [&] { return private_files::atomic_write_private_file(intent_, intent.dump()); });
      !written)
    return std::unexpected(Failure{.cause = std::move(written.error())});

  bool set_aside = false;
  bool placed = false;
  Status done = step("swap: set the old folder aside", [&]() -> Status {
    if (!has_old) return {};
    CORVI_TRY_STATUS(move_entry(target_, old_));
    set_aside = true;
    return {};
  });
  if (done)
    done = step("swap: put the new folder in place", [&]() -> Status {
      if (!has_fresh) return {};
      CORVI_TRY_STATUS(move_entry(fresh_, target_));
      placed = true;
      return {};
    });
  if (done) done = step("swap: write the record", [&] { return commit(change); });
  if (!done) {
    // Back to the start: the new folder to `fresh`, the old one home.
    Status undone = placed ? move_entry(target_, fresh_) : Status();
    if (undone && set_aside) undone = move_entry(old_, target_);
    if (undone) undone = remove_entry(intent_);
    Failure failure{.cause = std::move(done.error())};
    if (!undone) {
      left_to_recovery_ = true;
      failure.undo_error = std::move(undone.error());
    }
    return std::unexpected(std::move(failure));
  }
  // The record is written: from here the swap only finishes.
  Swapped swapped;
  if (Status dropped = step("swap: drop the intent", [&] { return remove_entry(intent_); }); !dropped) {
    left_to_recovery_ = true;
    swapped.cleanup_error = std::move(dropped.error());
    return swapped;
  }
  if (Status removed = remove_entry(old_); !removed) swapped.cleanup_error = std::move(removed.error());
  return swapped;
}

Status recover(const fs::path& folder, const Commit& commit) {
  std::error_code error;
  if (!fs::is_directory(fs::symlink_status(folder, error))) return {};
  // A swap of another process is assembling or running: its entries are not
  // leftovers, and a later operation recovers. (A process with a swap of its
  // own here cannot tell; it leaves its own alone.)
  std::optional<process_lock::Lock> alone;
  {
    std::lock_guard lock(running_guard());
    const bool own =
        std::ranges::any_of(running(), [&](const fs::path& stem) { return stem.parent_path() == folder; });
    if (!own) {
      alone = process_lock::Lock::try_hold(lock_file(folder), process_lock::Mode::Exclusive);
      if (!alone) return {};
    }
  }
  std::set<fs::path> intents;
  std::set<fs::path> leftovers;
  {
    std::lock_guard lock(running_guard());
    fs::directory_iterator it(folder, error);
    if (error) return fail(error.message());
    for (const fs::directory_iterator end; it != end; it.increment(error)) {
      if (error) return fail(error.message());
      const auto entry = split_entry(it->path());
      if (!entry || running().contains(entry->first)) continue;
      (entry->second == kIntent ? intents : leftovers).insert(entry->first);
    }
  }
  Status first;
  for (const fs::path& stem : intents) {
    const fs::path intent_file = with_suffix(stem, kIntent);
    Status settled = [&]() -> Status {
      CORVI_TRY(bytes, file_reads::read_if_exists(intent_file));
      if (!bytes) return {};
      auto intent = json_policy::parse(*bytes);
      const Json has_fresh = intent ? json_policy::member_or_null(*intent, "fresh") : Json();
      if (!has_fresh.is_boolean())
        return failf("unreadable swap record {}", path_safety::display_path(intent_file));
      // The stem is ".<name>.swap-<stamp>".
      const std::string stem_name = stem.filename().native();
      const fs::path target = folder / stem_name.substr(1, stem_name.rfind(kSwap) - 1);
      const fs::path fresh = with_suffix(stem, kFresh);
      const bool in_place = !has_fresh.get<bool>() || !entry_there(fresh);
      if (!has_fresh.get<bool>() && entry_there(target))
        CORVI_TRY_STATUS(move_entry(target, with_suffix(stem, kOld)));  // finish the removal
      return settle(target, fresh, with_suffix(stem, kOld), intent_file, in_place,
                    json_policy::member_or_null(*intent, "change"), commit);
    }();
    if (!settled) {
      logging::linef("Corvi: an interrupted swap in {} could not be settled: {}",
                     path_safety::display_path(folder), settled.error());
      if (first) first = std::move(settled);
    }
    leftovers.erase(stem);
  }
  // Entries of swaps that ended without removing them.
  for (const fs::path& stem : leftovers) {
    std::error_code ignored;
    fs::remove_all(with_suffix(stem, kFresh), ignored);
    fs::remove_all(with_suffix(stem, kOld), ignored);
  }
  return first;
}

}  // namespace staged_swap
