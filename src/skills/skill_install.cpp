#include "skills/skill_install.h"

#include <chrono>
#include <string>
#include <system_error>
#include <vector>

#include "common/log.h"
#include "common/skill_manifest.h"
#include "common/text.h"
#include "common/timestamps.h"
#include "files/copy_tree.h"
#include "files/core_tools_policy.h"
#include "files/corvi_files.h"
#include "files/path_safety.h"
#include "files/staged_swap.h"
#include "skills/skill_state.h"

namespace skill_install {
namespace fs = std::filesystem;
namespace {

bool present(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::status(path, error));
}

bool is_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(fs::status(path, error));
}

}  // namespace

Status install_local_skill_in_root(const fs::path& source, const fs::path& installed_skills,
                                   const fs::path& state_path) {
  CORVI_TRY_STATUS(corvi_files::reject_links(source / "SKILL.md"));
  CORVI_TRY(manifest, skill_manifest::parse_local_skill(source));
  const fs::path name = source.filename();
  if (name.empty()) return fail("Missing Skill folder name");
  CORVI_TRY_STATUS(corvi_files::reject_links(installed_skills));
  std::error_code error;
  fs::create_directories(installed_skills, error);
  if (error) return fail(error.message());

  const fs::path destination = installed_skills / name;
  CORVI_TRY_STATUS(corvi_files::reject_links(destination));
  const fs::file_status destination_status = fs::status(destination, error);
  if (!error && fs::exists(destination_status) && !fs::is_directory(destination_status))
    return fail("Skill destination must be a folder.");
  auto canonical_destination = core_tools_policy::canonicalize_allowing_missing(destination);
  if (!canonical_destination) return fail(canonical_destination.error().message);
  const fs::path canonical_source = fs::canonical(source, error);
  if (error) return fail(error.message());
  if (canonical_source == *canonical_destination) return {};
  if (path_safety::path_starts_with(canonical_source, *canonical_destination) ||
      path_safety::path_starts_with(*canonical_destination, canonical_source)) {
    return fail("Skill source and destination must not contain each other.");
  }

  // A state file that cannot be read stops the install before anything moves.
  CORVI_TRY_STATUS(skill_state::read_state(state_path));
  const std::string folder_key = text::decode_lossy(name.native());
  std::vector<std::string> stale_keys;
  if (is_file(destination / "SKILL.md")) {
    CORVI_TRY_STATUS(corvi_files::reject_links(destination / "SKILL.md"));
    CORVI_TRY(installed, skill_manifest::parse_local_skill(destination));
    stale_keys.push_back(installed.id);
  }
  stale_keys.push_back(folder_key);
  stale_keys.push_back(manifest.id);

  const fs::path backup_path = staged_swap::backup_path(installed_skills, folder_key);
  CORVI_TRY_STATUS(corvi_files::reject_links(backup_path));
  if (fs::exists(fs::symlink_status(backup_path, error)))
    return fail("Skill backup already exists; retry installation.");

  const auto place = [&]() -> Status {
    CORVI_TRY_STATUS(corvi_files::copy_tree(source, destination));
    if (!is_file(destination / "SKILL.md")) return fail("Skill source disappeared during installation.");
    return {};
  };
  const auto forget_old_state = [&] {
    return skill_state::update(state_path, [&](Json& state) {
      for (const std::string& key : stale_keys)
        skill_state::remove_skill_enabled_state(state, key);
    });
  };
  auto swapped = staged_swap::replace({.target = destination, .aside = backup_path}, place, forget_old_state);
  if (!swapped) {
    const staged_swap::Failure& failure = swapped.error();
    if (!failure.undo_error) return fail(failure.cause);
    if (failure.undo_failed_removing)
      return failf("{}; failed to remove incomplete Skill: {}", failure.cause, *failure.undo_error);
    return failf("{}; failed to restore Skill: {}", failure.cause, *failure.undo_error);
  }
  // The new Skill stands; only a hidden leftover remains.
  if (swapped->cleanup_error)
    logging::linef("Corvi: Skill installed, but backup cleanup failed: {}: {}",
                   path_safety::display_path(backup_path), *swapped->cleanup_error);
  return {};
}

std::optional<fs::path> find_extracted_skill_root(const fs::path& folder) {
  if (present(folder / "SKILL.md")) return folder;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return std::nullopt;
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    if (error) break;
    std::error_code status_error;
    if (fs::is_directory(fs::status(it->path(), status_error)) && present(it->path() / "SKILL.md"))
      return it->path();
  }
  return std::nullopt;
}

}  // namespace skill_install
