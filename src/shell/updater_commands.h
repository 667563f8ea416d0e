#pragma once
// Checking for, installing and restarting into a new release: one update
// operation at a time, the time limits, the stall watchdog of the download and
// the "corvi-updater-progress" events around the framework's updater.

#include <chrono>

#include "common/json_policy.h"
#include "common/result.h"
#include "framework/app.h"
#include "framework/updater.h"

namespace updater_commands {

struct Limits {
  std::chrono::milliseconds check = std::chrono::seconds(20);
  // No download progress for this long fails the install.
  std::chrono::milliseconds stall = std::chrono::seconds(180);
  // How often the stall watchdog looks.
  std::chrono::milliseconds stall_poll = std::chrono::seconds(5);
};

// {updateAvailable, currentVersion[, version, notes, pubDate, downloadUrl]}.
Result<Json> check_corvi_update(const framework::AppHandle& app, const Limits& limits = {});
// Checks again, downloads, verifies and installs; {ok, installed, version,
// restartRequired} once installed.
Result<Json> install_corvi_update(const framework::AppHandle& app, const Limits& limits = {});
// Restarts into the installed release; refused while an install runs, since
// ending the process then would cut the installation short.
Status restart_corvi_after_update(const framework::AppHandle& app);

// "2025-03-01 9:05:00.0 +00:00:00": the date in the release's own offset.
std::string format_pub_date(const framework::ReleaseDate& date);

}  // namespace updater_commands
