/*
 * Turns a request into a diagnostic JSON document and writes it to disk. Parsing first splits the
 * request into optional parts; the export then redacts the settings in place, fetches traces
 * through a callback when a session is named, and moves everything into one object. The write
 * comes last, so a failed trace fetch leaves no bundle file behind, though the folder may already
 * have been created.
 */
#include "storage/diagnostics_bundle.h"

#include <algorithm>
#include <array>

#include "common/build_config.h"
#include "common/text.h"
#include "common/timestamps.h"
#include "files/path_safety.h"
#include "storage/storage_files.h"
#include "storage/workspace_paths.h"

namespace diagnostics_bundle {
namespace {

namespace fs = std::filesystem;

// Words that mark a secret inside a lower-cased member name.
constexpr std::array<std::string_view, 10> kSecretWords = {
    "token",   "authorization", "password",    "secret", "apikey",
    "api_key", "privatekey",    "private_key", "cookie", "credential",
};

bool is_secret_name(std::string_view name) {
  // The words are lower case, so the name must be lowered before the substring test; "accessToken"
  // and "TOKEN_COUNT" both match "token".
  const std::string lowered = text::ascii_lower(name);
  return std::ranges::any_of(kSecretWords, [&](std::string_view word) { return lowered.contains(word); });
}

}  // namespace

void redact_diagnostics_value(Json& value) {
  if (value.is_array()) {
    for (Json& element : value)
      redact_diagnostics_value(element);
  } else if (value.is_object()) {
    for (auto& [name, member] : value.items()) {
      // A match replaces the whole member without walking into it, so {"cookie": {"a": 1}} becomes
      // {"cookie": "[redacted]"}. Other members are searched recursively, and scalars end the
      // recursion unchanged.
      if (is_secret_name(name))
        member = "[redacted]";
      else
        redact_diagnostics_value(member);
    }
  }
}

Result<Request> read_request(const Json& request) {
  CORVI_TRY(record, json_policy::Record::open(request));
  CORVI_TRY(session_id, record.optional<std::string>("sessionId"));
  const Json* runtime_status = record.find("runtimeStatus");
  const Json* settings = record.find("settings");
  return Request{.session_id = std::move(session_id),
                 .runtime_status = runtime_status ? *runtime_status : Json(nullptr),
                 .settings = settings ? *settings : Json(nullptr)};
}

Result<Json> export_system_logs(const Sources& sources, Request request) {
  const fs::path folder = sources.app_data / "diagnostics";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec)
    return failf("failed to create diagnostics directory {}: {}", path_safety::display_path(folder),
                 ec.message());
  const fs::path snapshot = workspace_paths::snapshot_path_in(sources.app_data);
  const fs::path index = workspace_paths::index_path(snapshot);
  // Prefers the index and falls back to the older snapshot when the index metadata cannot be read.
  // Just the path goes into the bundle.
  const fs::path workspace = storage_files::metadata_readable(index) ? index : snapshot;
  redact_diagnostics_value(request.settings);

  // A time before 1970 has a negative millisecond count, which the unsigned cast below would turn
  // into a huge number in the file name.
  if (sources.now < std::chrono::system_clock::time_point{})
    return fail("system clock is before UNIX epoch: the current time lies before 1970");
  const auto exported_at = static_cast<std::uint64_t>(system_time_millis(sources.now));
  const fs::path file = folder / fmt::format("corvi-diagnostics-{}.json", exported_at);
  Json traces = nullptr;
  // Without a session id the callback is not called and traceFiles stays null.
  if (request.session_id) {
    CORVI_TRY(found, sources.export_trace(*request.session_id));
    traces = std::move(found);
  }

  Json bundle = Json::object();
  bundle["app"] =
      Json{{"bundle", sources.bundle_identifier}, {"frontend", build_config::kFrontend}, {"name", "Corvi"}};
  bundle["exportedAtEpochMs"] = exported_at;
  bundle["paths"] = Json{{"appDataDir", path_safety::display_path(sources.app_data)},
                         {"diagnosticsDir", path_safety::display_path(folder)}};
  bundle["runtimeStatus"] = std::move(request.runtime_status);
  bundle["schemaVersion"] = 1;
  bundle["settings"] = std::move(request.settings);
  bundle["traceFiles"] = std::move(traces);
  bundle["workspaceSnapshot"] = Json{{"excluded", "conversation content"}};
  bundle["workspaceSnapshotPath"] = path_safety::display_path(workspace);
  const std::string text = json_policy::pretty(bundle);
  if (Status written = storage_files::write_private_file(file, text); !written)
    return failf("failed to write diagnostics bundle {}: {}", path_safety::display_path(file),
                 written.error());
  return Json{{"ok", true}, {"path", path_safety::display_path(file)}};
}

}  // namespace diagnostics_bundle
