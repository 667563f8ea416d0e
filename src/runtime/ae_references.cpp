/*
 * Asks the runtime sidecar about the open project through three internal tools and shapes the
 * replies. The layer and snapshot reads block on the call, then pass the envelope to data_or,
 * which yields a failure, the data object or a ready-made empty answer. The resolve call does not
 * unwrap: it hands the whole envelope to tool_response, so a failure stays inside the answer.
 */
#include "runtime/ae_references.h"

#include "common/text.h"
#include "runtime/runtime_launch.h"
#include "runtime/runtime_status.h"

namespace ae_references {
namespace {

// The envelope's data object; `empty` when the call succeeded without one.
Result<Json> data_or(const Json& envelope, Json empty, std::string_view fallback) {
  // The object test comes first because value() throws on any other JSON type. A missing ok reads
  // as null and so counts as a failed call.
  if (!envelope.is_object() || envelope.value("ok", Json()) != Json(true))
    return fail(runtime_status::envelope_error_message(envelope, fallback));
  const auto data = envelope.find("data");
  if (data != envelope.end() && data->is_object()) return *data;
  return empty;
}

}  // namespace

Result<Json> reference_layers(const framework::AppHandle& app, std::string_view comp_name,
                              std::optional<double> timeout_seconds) {
  // The trimmed name is used for the check, the call and the empty answer alike.
  const std::string name(text::trim(comp_name));
  if (name.empty()) return fail("Missing compName for AE reference layer lookup.");
  // The 8 seconds stand in only for an absent limit; a given 0 passes value_or and becomes no
  // limit in timeout_from_seconds.
  const Json envelope = runtime_launch::sidecar(app)->call_tool(
      {.tool_name = "corvi_reference_layers",
       .arguments = {{"compName", name}},
       .timeout = agent_tools::timeout_from_seconds(timeout_seconds.value_or(8))});
  return data_or(envelope,
                 {{"layers", Json::array()},
                  {"selectedCompName", name},
                  {"status", "Corvi Runtime did not return reference layers."}},
                 "Corvi Runtime failed to load AE reference layers.");
}

Result<Json> reference_snapshot(const framework::AppHandle& app, const std::optional<std::string>& comp_name,
                                std::optional<double> timeout_seconds) {
  Json arguments = Json::object();
  // A blank name is left out of the arguments, not sent as an empty string.
  if (comp_name && !text::trim(*comp_name).empty()) arguments["compName"] = text::trim(*comp_name);
  const Json envelope = runtime_launch::sidecar(app)->call_tool(
      {.tool_name = "corvi_reference_snapshot",
       .arguments = std::move(arguments),
       .timeout = agent_tools::timeout_from_seconds(timeout_seconds.value_or(12))});
  return data_or(envelope,
                 {{"activeCompName", nullptr},
                  {"comps", Json::array()},
                  {"layers", Json::array()},
                  {"projectName", nullptr},
                  {"selectedCompName", nullptr},
                  {"source", "none"},
                  {"status", "Corvi Runtime did not return a reference snapshot."}},
                 "Corvi Runtime failed to load AE references.");
}

Json reference_resolve(const framework::AppHandle& app,
                       const agent_tools::ExecuteMcpAgentToolRequest& request) {
  // The run and tool use ids travel with this call, unlike the two reads above.
  Json envelope = runtime_launch::sidecar(app)->call_tool(
      {.tool_name = "corvi_reference_resolve",
       .arguments = request.arguments,
       .timeout = agent_tools::timeout_from_seconds(request.timeout_seconds.value_or(2)),
       .run_id = request.local_run_id,
       .tool_use_id = request.tool_use_id});
  return agent_tools::tool_response("corvi_reference_resolve", std::move(envelope));
}

}  // namespace ae_references
