#pragma once
// Whether After Effects runs, with a few facts about the application and the
// operating system, for the interface to show before the runtime has
// confirmed a connection.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json_policy.h"
#include "platform/platform.h"

namespace app_status {

struct Config {
  // The process lister (macOS); found through PATH.
  std::string pgrep = "pgrep";
  // How long the process lister and the OS version read may take before they
  // count as failed.
  std::chrono::milliseconds tool_deadline{5000};
  // Where the stand-in runtime's simulated After Effects listens (Linux);
  // when unset, the bridge folder in use.
  std::optional<std::filesystem::path> bridge_dir;
};

// The processes as the status lists them: [{"command", "pid"}] in order.
Json process_list(const std::vector<platform::AeProcess>& processes);

// The status object for the processes found and the OS version.
Json status_value(Json processes, std::optional<std::string> os_version);

// The status answered when the inspection itself could not finish.
Json fallback_status();

// The OS product version, or none when it cannot be read in time.
std::optional<std::string> desktop_os_version(const Config& config = {});

// Looks for After Effects (platform::after_effects_processes) and reads the
// OS version; blocks.
Json app_status_value(const Config& config = {});

// The command body (run on the blocking pool): app_status_value, or the
// fallback when that fails. Never an error.
Json get_app_status(const Config& config = {});

}  // namespace app_status
