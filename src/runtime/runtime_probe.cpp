/*
 * Answers diagnostic sub-commands about the runtime as JSON, with failures reported inside the
 * answer through `ok` and `message`. runtime_helper_probe chooses the sub-command: "describe"
 * reads the supervisor's snapshot without waiting for a runtime, "list-tools" needs a live one,
 * and the two panel commands pass a status and its envelope to probe_result. That function works
 * on its arguments alone, so its answer depends on nothing but the values it is given.
 */
#include "runtime/runtime_probe.h"

#include <fmt/format.h>

#include "common/text.h"
#include "files/path_safety.h"
#include "runtime/runtime_launch.h"
#include "runtime/runtime_status.h"
#include "runtime/tool_catalogue.h"

namespace runtime_probe {
namespace {

// An absent text becomes null, so its key stays in the answer.
Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// Gives null for a missing key and for a value that is no object, on which `value` would throw.
// probe_result can therefore read a null or partial status without checks of its own.
Json copied(const Json& object, const char* key) {
  return object.is_object() ? object.value(key, Json()) : Json();
}

Json answer(bool ok, std::string_view command, std::string_view message, Json payload) {
  return {{"command", command}, {"message", message}, {"ok", ok}, {"payload", std::move(payload)}};
}

}  // namespace

Json mcp_text_result(const Json& value, bool is_error) {
  // A string goes in without added quotes: "done" gives the text done, while an object is written
  // out as JSON.
  const std::string text = value.is_string() ? value.get<std::string>() : json_policy::canonical(value);
  return {{"content", Json::array({{{"text", text}, {"type", "text"}}})}, {"isError", is_error}};
}

Json probe_result(std::string_view command, std::optional<std::string> server_root, const Json& status,
                  const Json& envelope) {
  const Json root = optional_text(server_root);
  // Only the boolean true passes; a missing `ok`, 1 or "true" counts as failure. The object test
  // must come first, because `value` throws on other types.
  if (!envelope.is_object() || envelope.value("ok", Json()) != Json(true)) {
    const std::string message =
        runtime_status::envelope_error_message(envelope, "Corvi Runtime is unavailable.");
    return answer(false, command, message,
                  {{"connectionStatusError", message},
                   {"entrypointKind", "corviRuntime"},
                   {"runtimeStatus", status},
                   {"serverRoot", root}});
  }
  // A missing or null panelConnected counts as not connected.
  const bool connected = copied(status, "panelConnected") == Json(true);
  const Json connection = {
      {"aeVersion", copied(status, "aeVersion")},
      {"busy", copied(status, "busy")},
      {"connected", connected},
      {"lastSeenAt", copied(status, "lastSeenAt")},
      {"message", connected ? "After Effects CEP panel is connected to Corvi Runtime."
                            : "The Corvi CEP panel is not connected. Open After Effects and the Corvi panel "
                              "(Window > Extensions)."},
      {"panelVersion", copied(status, "panelVersion")},
      {"protocol", copied(status, "protocol")},
      {"queueDepth", copied(status, "queueDepth")},
  };
  // A disconnected panel sets isError inside connectionStatus only. The answer as a whole stays
  // ok, because the runtime itself did reply.
  Json payload = {{"connectionStatus", mcp_text_result(connection, !connected)},
                  {"entrypointKind", "corviRuntime"},
                  {"runtimeStatus", status},
                  {"serverInfo", {{"name", "corvi-runtime"}, {"version", copied(status, "runtimeVersion")}}},
                  {"serverRoot", root}};
  // Without a panel the payload has neither activeContext nor activeContextError, so a reader must
  // allow for both being absent.
  if (connected) {
    const Json project = copied(status, "project");
    if (project.is_object()) {
      const Json comp = copied(project, "activeCompName");
      // A missing or empty name makes activeComp null, while activeCompName passes on what was
      // reported: "Main" gives {"name": "Main"}, and "" gives null beside "".
      const bool named = comp.is_string() && !comp.get_ref<const std::string&>().empty();
      const Json context = {
          {"activeComp", named ? Json{{"name", comp}} : Json(nullptr)},
          {"activeCompName", comp},
          {"isDirty", copied(project, "isDirty")},
          {"isSaved", copied(project, "isSaved")},
          {"numItems", copied(project, "numItems")},
          {"projectDirectory", copied(project, "projectDirectory")},
          {"projectName", copied(project, "projectName")},
          {"projectPath", copied(project, "projectPath")},
      };
      payload["activeContext"] = mcp_text_result(context, false);
    } else {
      payload["activeContextError"] = "Corvi Runtime has not read an After Effects project yet.";
    }
  }
  return answer(true, command, "Corvi Runtime probe completed.", std::move(payload));
}

Json runtime_helper_probe(const framework::AppHandle& app, const std::optional<std::string>& requested) {
  // No command, "" and blanks all mean "describe"; " list-tools " is read as "list-tools", and the
  // trimmed form is the one echoed back.
  const std::string_view trimmed = requested ? text::trim(*requested) : std::string_view();
  const std::string command = trimmed.empty() ? std::string("describe") : std::string(trimmed);
  // May build and register the supervisor, but does not start the runtime.
  const auto manager = runtime_launch::sidecar(app);
  std::optional<std::string> server_root;
  // A root that cannot be resolved is no failure here: serverRoot is null and the sub-command
  // still runs.
  if (auto root = runtime_launch::resolve_runtime_root(app)) server_root = path_safety::display_path(*root);

  if (command == "describe") {
    // One copy of the state, so phase, pid and version belong to the same moment. Before a first
    // start the pid and version are null.
    const auto snapshot = manager->snapshot();
    return answer(true, command, "Corvi Runtime sidecar is managed by Corvi Desktop.",
                  {{"capabilities", {"describe", "probe-ae", "get-active-context", "list-tools"}},
                   {"entrypointKind", "corviRuntime"},
                   {"runtimePhase", runtime_sidecar::phase_text(snapshot.phase)},
                   {"runtimePid", snapshot.pid ? Json(*snapshot.pid) : Json(nullptr)},
                   {"runtimeVersion", optional_text(snapshot.server_version)},
                   {"serverRoot", optional_text(server_root)}});
  }
  if (command == "list-tools") {
    // Waits for a ready runtime and starts the supervision if it is not running yet, so this can
    // block for the ready timeout and then for the listing.
    const auto listed = manager->list_tools();
    if (!listed) return answer(false, command, listed.error(), Json::object());
    // The count below is that of the collected public tools, which need not equal the number the
    // runtime listed.
    const std::vector<Json> tools = tool_catalogue::collect_public_tools(**listed);
    return answer(
        true, command, "Corvi Runtime tools listed.",
        {{"serverRoot", optional_text(server_root)}, {"toolCount", tools.size()}, {"tools", tools}});
  }
  if (command == "probe-ae" || command == "get-active-context") {
    // Both names take the same path and get the same payload for the same status; only the echoed
    // command differs.
    const auto [status, envelope] = runtime_status::runtime_status_value(*manager, false);
    return probe_result(command, std::move(server_root), status, envelope);
  }
  // An unknown name is also a normal answer, with ok false and an empty payload.
  return answer(
      false, command,
      fmt::format("runtime_helper_probe no longer supports '{}'. The Swift/Node helper was retired in "
                  "Corvi 0.3.",
                  command),
      Json::object());
}

}  // namespace runtime_probe
