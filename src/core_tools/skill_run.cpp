/*
 * Checks a Skill call, runs the Skill's prepared script through the runtime, and reads the live
 * state back as evidence. Arguments, catalogue lookup and script preparation all come before the
 * first runtime call, and their failures return as a CoreToolError with nothing executed. Once the
 * script has been sent, failures return as ordinary JSON with ok false, so the caller still
 * receives the execution record. The execution and the readback share one key stem with different
 * suffixes.
 */
#include "core_tools/skill_run.h"

#include <atomic>
#include <chrono>

#include "common/text.h"
#include "core_tools/core_tools_request.h"
#include "core_tools/skill_script.h"
#include "runtime/agent_tools.h"
#include "runtime/runtime_launch.h"
#include "runtime/runtime_sidecar.h"
#include "skills/skill_catalogue.h"

namespace skill_run {
namespace {

using json_policy::member_or_null;
using tool_result::CoreToolError;

constexpr std::string_view kToolName = "corvi_run_skill";
constexpr auto kExecuteTimeout = std::chrono::seconds(60);
constexpr auto kReadbackTimeout = std::chrono::seconds(20);

// Separates keys made within the same millisecond. It restarts at zero with the process, so the
// time part of the key is what separates one process run from the next.
std::atomic<std::uint64_t> COUNTER{0};

// The runner's own result inside the execution envelope.
Json runner_result(const Json& envelope) {
  // Peels at most two wrappers: first "data" or "result" of the envelope, then "result" or
  // "returnValue" inside that. For example {"ok":true,"data":{"result":{"ok":false}}} ends at
  // {"ok":false}. Where no wrapper matches, the value reached so far is used. A null "data" counts
  // as absent, so "result" still gets its turn.
  const Json* payload = &envelope;
  if (const Json& data = member_or_null(envelope, "data"); !data.is_null()) {
    payload = &data;
  } else if (envelope.is_object() && envelope.contains("result")) {
    payload = &envelope["result"];
  }
  const Json* inner = payload;
  if (payload->is_object() && payload->contains("result")) {
    inner = &(*payload)["result"];
  } else if (payload->is_object() && payload->contains("returnValue")) {
    inner = &(*payload)["returnValue"];
  }
  return core_tools_request::embedded_json_value(*inner);
}

}  // namespace

std::string next_generated_key(std::string_view prefix) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A system clock set before 1970 gives a negative count, which is held at 0.
  const auto millis =
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
  // fetch_add returns the value before the increment, so the first key in a process ends in ":0".
  return fmt::format("{}:{}:{}", prefix, millis, COUNTER.fetch_add(1));
}

tool_result::CoreResult<Json> run_skill(const framework::AppHandle& app, const RunIds& ids,
                                        const Json& args) {
  auto name = core_tools_request::required_string_arg(args, "name");
  if (!name) return std::unexpected(CoreToolError::from_text(name.error()));
  // Absent parameters become an empty object, but an explicit null is refused, because null is not
  // an object.
  Json parameters = Json::object();
  if (args.is_object() && args.contains("parameters")) {
    parameters = args["parameters"];
    if (!parameters.is_object())
      return std::unexpected(
          CoreToolError::make("INVALID_TOOL_ARGUMENTS", "corvi_run_skill parameters must be a JSON object"));
  }
  auto skills = skill_catalogue::enabled_local_skills(app);
  if (!skills) return std::unexpected(CoreToolError::from_text(skills.error()));
  // The result is used until the end of the function, so `skills` must stay in scope as long as
  // `skill` does.
  const skill_manifest::LocalSkillManifest* skill = skill_catalogue::find_local_skill(*skills, *name);
  if (skill == nullptr)
    return std::unexpected(CoreToolError::make(
        "SKILL_NOT_FOUND", fmt::format("Skill '{}' is not installed or enabled.", *name)));
  // A missing, misplaced or unreadable runner stops here, before the sidecar is contacted.
  auto prepared = skill_script::prepare_skill_script(*skill, parameters);
  if (!prepared) {
    return std::unexpected(
        CoreToolError::from_text(prepared.error())
            .with_hint("Load the Skill with the Skill tool first; only script Skills have a "
                       "runner. Check its declared runner before retrying."));
  }

  // A blank key counts as none. A caller who repeats a key gets the same derived keys again: " k1
  // " gives "k1:execute_raw_jsx" and "k1:readback". A generated key differs on each call.
  const std::string key = ids.idempotency_key && !text::trim(*ids.idempotency_key).empty()
                              ? std::string(text::trim(*ids.idempotency_key))
                              : next_generated_key(kToolName);
  const auto sidecar = runtime_launch::sidecar(app);
  Json envelope = sidecar->call_tool({.tool_name = "execute_raw_jsx",
                                      .arguments = Json{{"script", prepared->script}},
                                      .timeout = kExecuteTimeout,
                                      .idempotency_key = key + ":execute_raw_jsx",
                                      .run_id = ids.local_run_id,
                                      .tool_use_id = ids.tool_use_id});
  // Built before the outcome is known, so both failure answers and the success answer carry the
  // same parameters, script and skill identities; each branch adds its own "execution".
  Json data{{"parameters", parameters},
            {"script", skill_script::skill_script_identity(*prepared)},
            {"skill", skill_script::skill_execution_identity(*skill)}};
  const std::string& display = skill->display_name;
  // This judges the runtime call itself, and only a boolean true passes; a missing "ok" is a
  // failure.
  if (member_or_null(envelope, "ok") != Json(true)) {
    Json error = envelope.contains("error") ? envelope["error"]
                                            : Json{{"code", "SKILL_EXECUTION_FAILED"},
                                                   {"message", "The Skill runner did not return ok=true."}};
    // The move has to follow the copy of "error" above, which still reads the envelope.
    data["execution"] = std::move(envelope);
    return Json{{"data", std::move(data)},
                {"error", std::move(error)},
                {"ok", false},
                {"summary", fmt::format("Skill '{}' could not run in After Effects.", display)},
                {"toolName", kToolName}};
  }
  Json execution = runner_result(envelope);
  // This judges the runner's own answer, with the opposite default: only an explicit false fails,
  // so a runner that returns no "ok" counts as having succeeded.
  if (member_or_null(execution, "ok") == Json(false)) {
    Json message = execution.contains("error")     ? execution["error"]
                   : execution.contains("message") ? execution["message"]
                                                   : Json("The installed Skill runner returned ok=false.");
    // The message may be any JSON value the runner supplied, not just text, so the error object is
    // built with an empty message that is then overwritten.
    tool_result::CoreToolError failure = CoreToolError::make("SKILL_EXECUTION_FAILED", "");
    Json error = tool_result::error_object(failure);
    error["message"] = std::move(message);
    data["execution"] = std::move(execution);
    return Json{{"data", std::move(data)},
                {"error", std::move(error)},
                {"ok", false},
                {"summary", fmt::format("Skill '{}' reported an execution failure.", display)},
                {"toolName", kToolName}};
  }
  // The composition named by the runner wins over the one in the parameters, since the runner may
  // have worked on another.
  std::optional<std::string> comp = core_tools_request::find_string_field(execution, "compName");
  if (!comp) {
    if (const Json& named = member_or_null(parameters, "compName"); named.is_string())
      comp = named.get<std::string>();
  }
  // Also guards the dereferences of `comp` below. A blank name falls back to the active context.
  const bool by_comp = comp && !text::trim(*comp).empty();
  const std::string readback_tool = by_comp ? "get_comp_tree" : "get_active_context";
  const Json readback_args = by_comp ? Json{{"compName", *comp}, {"detail", "full"}} : Json::object();
  // The script has already run by now, so the readback's outcome does not alter "ok"; its response
  // is only reported under "evidence".
  Json readback = sidecar->call_tool({.tool_name = readback_tool,
                                      .arguments = readback_args,
                                      .timeout = kReadbackTimeout,
                                      .idempotency_key = key + ":readback",
                                      .run_id = ids.local_run_id,
                                      .tool_use_id = ids.tool_use_id});
  data["execution"] = std::move(execution);
  return Json{
      {"data", std::move(data)},
      {"evidence",
       {{"readbackArguments", readback_args},
        {"readbackTool", readback_tool},
        {"reason", by_comp ? "Verify the Skill mutation in the exact composition returned by the runner."
                           : "Verify live AE state after the Skill mutation when no composition name was "
                             "returned."},
        {"result", agent_tools::tool_response(readback_tool, std::move(readback))}}},
      {"ok", true},
      {"summary",
       fmt::format("Executed Skill '{}' from its installed runner and read back live AE state.", display)},
      {"toolName", kToolName}};
}

}  // namespace skill_run
