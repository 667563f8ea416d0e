#pragma once
// One workspace store, one process: the first store operation of a process
// takes an exclusive lock on a file in the workspace folder and keeps it until
// the process ends, so a second process that got past the single-instance
// check (or ran without it) is refused instead of working beside the first.

#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace store_owner {

inline constexpr std::string_view kInUse = "workspace_store_in_use";

// Succeeds once this process holds `folder`, or while the folder does not
// exist yet, or while its file system is read-only; fails with kInUse when
// another process holds it, or with the cause when the lock file cannot be
// opened.
Status claim(const std::filesystem::path& folder);

}  // namespace store_owner
