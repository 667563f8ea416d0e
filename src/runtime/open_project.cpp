/*
 * Asks the runtime's get_project_info tool which project is open and turns the answering envelope
 * into project data or a short failure text. Two paths share that call. The memory path checks the
 * data strictly and maps error codes to fixed messages, asking for the runtime status only when
 * the first answer leaves the cause open. The reporting path hands the data on as it came and
 * treats a missing project as a normal result.
 */
#include "runtime/open_project.h"

#include <chrono>
#include <string>

#include "common/text.h"
#include "runtime/runtime_launch.h"
#include "runtime/runtime_status.h"

namespace open_project {
namespace {

constexpr std::string_view kUnreadable = "Could not read AE project information";

Json ask_project_info(const framework::AppHandle& app) {
  return runtime_launch::sidecar(app)->call_tool(
      {.tool_name = "get_project_info", .arguments = Json::object(), .timeout = std::chrono::seconds(4)});
}

// Needs the boolean true: a missing "ok", or the text "true", counts as a failure.
bool is_ok(const Json& envelope) {
  return envelope.is_object() && envelope.value("ok", Json()) == Json(true);
}

// The member at `outer`.`inner`, or null.
Json member(const Json& value, const char* outer, const char* inner) {
  if (!value.is_object()) return nullptr;
  const auto object = value.find(outer);
  if (object == value.end() || !object->is_object()) return nullptr;
  return object->value(inner, Json());
}

std::string error_code(const Json& envelope) {
  const Json code = member(envelope, "error", "code");
  return code.is_string() ? code.get<std::string>() : std::string();
}

bool accepted(const Json& envelope) {
  if (!is_ok(envelope)) return false;
  const Json data = envelope.value("data", Json());
  if (!data.is_object()) return false;
  const Json name = data.value("projectName", Json());
  if (!name.is_string() || text::trim(name.get_ref<const std::string&>()).empty() || name == "No AE Project")
    return false;
  // The key must be present, but null is allowed, so an unsaved project still passes.
  const auto path = data.find("projectPath");
  if (path == data.end() || !(path->is_string() || path->is_null())) return false;
  const Json saved = data.value("isSaved", Json());
  const bool has_path = path->is_string() && !path->get_ref<const std::string&>().empty();
  // A boolean isSaved must agree with the path: true with a null projectPath is rejected, as is
  // false with a non-empty one. A missing isSaved is not held against the data.
  if (saved.is_boolean() && saved.get<bool>() != has_path) return false;
  return true;
}

}  // namespace

Result<Json> memory_project_result(const Json& envelope, const std::optional<Json>& status_envelope) {
  if (accepted(envelope)) return envelope.at("data");
  const std::string code = error_code(envelope);
  if (code == "AE_NO_PROJECT") return fail("No active AE project");
  // accepted() turns this placeholder name down, so it is caught here before it could end as the
  // unreadable message.
  if (is_ok(envelope) && member(envelope, "data", "projectName") == "No AE Project")
    return fail("No active AE project");
  if (code == "AE_OUTCOME_UNKNOWN" || code == "DEADLINE_EXCEEDED_NOT_STARTED")
    return fail("AE project request timed out");
  if (code == "RUNTIME_UNAVAILABLE" || code == "CEP_PANEL_NOT_CONNECTED")
    return fail("AE connection unavailable");
  // Only an explicit false counts; a missing panelConnected reads as null and falls through to the
  // general message.
  if (status_envelope && is_ok(*status_envelope) &&
      member(*status_envelope, "data", "panelConnected") == false)
    return fail("AE connection unavailable");
  return fail(std::string(kUnreadable));
}

Result<Json> current_memory_project(const framework::AppHandle& app) {
  const Json envelope = ask_project_info(app);
  const std::string code = error_code(envelope);
  // These outcomes are decided by the envelope alone, so the second call for the status is spared.
  if (is_ok(envelope) || code == "AE_NO_PROJECT" || code == "AE_OUTCOME_UNKNOWN" ||
      code == "RUNTIME_UNAVAILABLE" || code == "CEP_PANEL_NOT_CONNECTED" ||
      code == "DEADLINE_EXCEEDED_NOT_STARTED")
    return memory_project_result(envelope, std::nullopt);
  const auto [status, status_envelope] =
      runtime_status::runtime_status_value(*runtime_launch::sidecar(app), true);
  return memory_project_result(envelope, status_envelope);
}

Result<Json> reported_project(const framework::AppHandle& app) {
  const Json envelope = ask_project_info(app);
  // Having no project is a success here, unlike in memory_project_result, where the same code is a
  // failure.
  if (error_code(envelope) == "AE_NO_PROJECT") return Json{{"projectPath", nullptr}};
  if (!is_ok(envelope)) return fail(runtime_status::envelope_error_message(envelope, kUnreadable));
  return envelope.value("data", Json());
}

}  // namespace open_project
