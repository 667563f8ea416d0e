#include "shell/app_status.h"

#include <array>

#include "common/blocking.h"
#include "common/build_config.h"
#include "common/clock.h"
#include "common/subprocess.h"
#include "common/text.h"
#include "platform/platform.h"

namespace app_status {
namespace {

// The application's main executable inside its bundle, without the helper
// processes that also run from inside the bundle.
bool is_ae_main_process(std::string_view lowered_command) {
  if (lowered_command.find("/adobe after effects") == std::string_view::npos ||
      lowered_command.find("/contents/macos/after effects") == std::string_view::npos) {
    return false;
  }
  constexpr std::array kHelpers = {"cephtmlengine", "teamprojectslocalhub", "crashpad", "dynamiclinkmanager",
                                   "aeselflink"};
  for (const std::string_view helper : kHelpers) {
    if (lowered_command.find(helper) != std::string_view::npos) return false;
  }
  return true;
}

// The keys common to both objects, written in byte order around the three
// that differ.
Json status_object(std::string_view connection, bool running, Json processes, std::string_view detail,
                   std::string_view label, const std::optional<std::optional<std::string>>& os_version) {
  Json status = Json::object();
  status["aeConnection"] = connection;
  status["aeProcessRunning"] = running;
  status["aeProcesses"] = std::move(processes);
  status["app"] = build_config::kProductName;
  status["appVersion"] = build_config::kVersion;
  status["arch"] = platform::arch_name();
  status["detail"] = detail;
  status["frontend"] = build_config::kFrontend;
  status["label"] = label;
  if (os_version) status["osVersion"] = *os_version ? Json(**os_version) : Json(nullptr);
  status["platform"] = platform::os_name();
  return status;
}

}  // namespace

Json ae_processes(std::string_view pgrep_output) {
  Json processes = Json::array();
  std::size_t start = 0;
  while (start <= pgrep_output.size()) {
    std::size_t end = pgrep_output.find('\n', start);
    if (end == std::string_view::npos) end = pgrep_output.size();
    const std::string_view line = text::trim(pgrep_output.substr(start, end - start));
    start = end + 1;
    const std::size_t blank = line.find_first_of(" \t");
    if (line.empty() || blank == std::string_view::npos) continue;
    const std::string_view command = line.substr(blank + 1);
    if (!is_ae_main_process(text::lower(command))) continue;
    Json process = Json::object();
    process["command"] = command;
    process["pid"] = line.substr(0, blank);
    processes.push_back(std::move(process));
  }
  return processes;
}

Json status_value(Json processes, std::optional<std::string> os_version) {
  const bool found = !processes.empty();
  return status_object(
      found ? "checking" : "disconnected", found, std::move(processes),
      found ? "After Effects is running. Corvi still needs to verify the CEP/MCP bridge and active "
              "context."
            : "After Effects main process is not running.",
      found ? "Checking AE" : "AE Closed", std::optional(std::move(os_version)));
}

Json fallback_status() {
  return status_object("checking", false, Json::array(), "Corvi could not inspect running processes.",
                       "Checking AE", std::nullopt);
}

std::optional<std::string> desktop_os_version(const Config& config) {
  const auto answer =
      run_abandonable([] { return platform::os_version(); }, deadline_after(config.tool_deadline));
  if (!answer) return std::nullopt;
  const auto& version = *answer;
  if (!version || !text::is_valid_utf8(*version)) return std::nullopt;
  const std::string_view trimmed = text::trim(*version);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

Json app_status_value(const Config& config) {
  subprocess::Options options;
  options.argv = {config.pgrep, "-afil", "After Effects"};
  const auto output = subprocess::run(options, {.timeout = config.tool_deadline});
  // A lister that cannot start, fails, or overruns its deadline found nothing;
  // pgrep itself ends with status 1 when nothing matches.
  Json processes = output && output->status.success() && !output->timed_out
                       ? ae_processes(text::decode_lossy(output->out))
                       : Json::array();
  return status_value(std::move(processes), desktop_os_version(config));
}

Json get_app_status(const Config& config) {
  // The product answers the fallback, never an error, when the inspection
  // itself fails.
  try {
    return app_status_value(config);
  } catch (...) {
    return fallback_status();
  }
}

}  // namespace app_status
