/*
 * Builds the JSON status that says whether an After Effects process runs. get_app_status wraps
 * app_status_value, which looks up the processes, reads the OS version and passes both to
 * status_value; if that throws, fallback_status answers instead. Both results are built by
 * status_object, so their common keys stay the same. A process that was found gives only
 * "checking", since a running process does not prove a working connection.
 */
#include "shell/app_status.h"

#include "common/blocking.h"
#include "common/build_config.h"
#include "common/clock.h"
#include "common/text.h"

namespace app_status {
namespace {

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
  // The outer optional decides whether the key exists, the inner one its value: nullopt leaves
  // "osVersion" out, a set outer with an empty inner writes null, and text is written as it is.
  if (os_version) status["osVersion"] = *os_version ? Json(**os_version) : Json(nullptr);
  status["platform"] = platform::os_name();
  return status;
}

}  // namespace

Json process_list(const std::vector<platform::AeProcess>& processes) {
  Json list = Json::array();
  for (const auto& [pid, command] : processes)
    list.push_back(Json{{"command", command}, {"pid", pid}});
  return list;
}

Json status_value(Json processes, std::optional<std::string> os_version) {
  // Taken before the call below, which moves the list away while several of its arguments still
  // depend on this answer.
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
  // The lambda captures nothing, so a read that outlasts the deadline holds no reference into this
  // frame.
  const auto answer =
      run_abandonable([] { return platform::os_version(); }, deadline_after(config.tool_deadline));
  // Two layers can be empty: the answer when the read did not finish, and the version inside it
  // when the platform gave none.
  if (!answer) return std::nullopt;
  const auto& version = *answer;
  // The text ends up in JSON, which has to be UTF-8.
  if (!version || !text::is_valid_utf8(*version)) return std::nullopt;
  const std::string_view trimmed = text::trim(*version);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

Json app_status_value(const Config& config) {
  platform::AeLookup lookup{.pgrep = config.pgrep, .deadline = config.tool_deadline};
  // A configured folder wins over the platform's; with neither, the lookup keeps its default.
  if (config.bridge_dir) {
    lookup.bridge_dir = *config.bridge_dir;
  } else if (auto bridge = platform::bridge_dir()) {
    lookup.bridge_dir = std::move(*bridge);
  }
  // The lookup and the version read run one after the other, and each is given the whole
  // tool_deadline, not a share of it.
  return status_value(process_list(platform::after_effects_processes(lookup)), desktop_os_version(config));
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
