#pragma once
// The diagnostics bundle the user sends to support: one JSON file in
// <application data>/diagnostics naming the application and its folders, with
// the harness traces of one session, the runtime status and the settings with
// every secret-looking value replaced. Conversation content stays out.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_policy.h"
#include "common/result.h"

namespace diagnostics_bundle {

struct Request {
  std::optional<std::string> session_id;
  Json runtime_status;  // null when absent
  Json settings;        // null when absent
};

struct Sources {
  std::filesystem::path app_data;
  std::string bundle_identifier;
  // The session's trace files as [{"content", "name"}], oldest first.
  std::function<Result<Json>(std::string_view session_id)> export_trace;
  std::chrono::system_clock::time_point now;
};

// Replaces the value of every member whose name (ASCII case ignored) holds a
// secret word by "[redacted]", at any depth; names are kept.
void redact_diagnostics_value(Json& value);

// The command's `request` argument: {sessionId?, runtimeStatus?, settings?}.
Result<Request> read_request(const Json& request);

// Writes the bundle, privately, and answers {"ok": true, "path"}.
Result<Json> export_system_logs(const Sources& sources, Request request);

}  // namespace diagnostics_bundle
