#pragma once
// Whether After Effects runs, with a few facts about the application and the
// operating system, for the interface to show before the runtime has
// confirmed a connection.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_policy.h"

namespace app_status {

struct Config {
  // The process lister; found through PATH.
  std::string pgrep = "pgrep";
  // How long the process lister and the OS version read may take before they
  // count as failed.
  std::chrono::milliseconds tool_deadline{5000};
};

// The After Effects main processes in the lister's output ("<pid> <command>"
// lines), as [{"command", "pid"}] in the output's order.
Json ae_processes(std::string_view pgrep_output);

// The status object for the processes found and the OS version.
Json status_value(Json processes, std::optional<std::string> os_version);

// The status answered when the inspection itself could not finish.
Json fallback_status();

// The OS product version, or none when it cannot be read in time.
std::optional<std::string> desktop_os_version(const Config& config = {});

// Lists the processes and reads the OS version; blocks.
Json app_status_value(const Config& config = {});

// The command body (run on the blocking pool): app_status_value, or the
// fallback when that fails. Never an error.
Json get_app_status(const Config& config = {});

}  // namespace app_status
