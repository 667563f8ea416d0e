/*
 * Runs the agent's two craft tools and the commands that sync and count the candidate queue. A
 * consultation reduces the open composition to a few facts, posts them with the question to the
 * server, and turns a failure or timeout on the way into a fixed answer without advice, so the
 * agent's turn goes on. A suggestion makes no server call: it puts a record in the account's
 * queue, which the sync command delivers later. Suggestion, sync and count share the queue and
 * locks held in the agent's state.
 */
#include "agent/craft_tools.h"

#include <cmath>

#include "agent/agent_state.h"
#include "agent/craft_candidates.h"
#include "agent/host_executor.h"
#include "agent/runtime_calls.h"
#include "agent/session_backend.h"
#include "common/blocking.h"
#include "common/json_policy.h"
#include "common/text.h"
#include "files/corvi_files.h"
#include "framework/command.h"
#include "runtime/agent_tools.h"

namespace craft_tools {
namespace {

using json_policy::member_or_null;
using json_policy::text;

constexpr std::size_t kMaxQuestion = 2000;
constexpr std::size_t kMaxScope = 100;

// The arguments become the base of the request body in `request_craft_advice`, so fields other
// than these two are refused here. Lengths count UTF-16 units, and a text that is too long is
// refused, not shortened.
bool valid_question(const Json& arguments) {
  if (!arguments.is_object()) return false;
  for (const auto& [key, value] : arguments.items()) {
    if (key != "question" && key != "scope") return false;
  }
  const std::string* question = text(member_or_null(arguments, "question"));
  if (question == nullptr || text::trim(*question).empty() || text::utf16_length(*question) > kMaxQuestion)
    return false;
  // The scope may be left out or empty, but a scope given as null is refused because it is not a
  // string.
  if (!arguments.contains("scope")) return true;
  const std::string* scope = text(arguments["scope"]);
  return scope != nullptr && text::utf16_length(*scope) <= kMaxScope;
}

bool positive_number(const Json& value) {
  // The type check has to come first: converting a value that is not a number would throw.
  return value.is_number() && std::isfinite(value.get<double>()) && value.get<double>() > 0;
}

// "true" when a layer has it, "false" when every layer answers the question
// and none has it, none otherwise.
template <class Has, class Knows>
std::optional<bool> scan(const Json& layers, Has has, Knows knows) {
  // With "solid" and a layer of unknown type, a search for text gives none, since the unknown one
  // might be text; with "solid" and "shape" it gives false. An empty list also gives false,
  // because the test for all layers holds when there are none.
  if (std::ranges::any_of(layers, has)) return true;
  if (std::ranges::all_of(layers, knows)) return false;
  return std::nullopt;
}

// The composition summary from a runtime snapshot, raced against its limit.
Json snapshot_summary(const framework::AppHandle& app, const agent_tools::ExecuteMcpAgentToolRequest& call,
                      std::chrono::milliseconds limit, const CancelToken& cancel) {
  // Has the shape of an agent's own tool call, so it takes the same decoding and execution path.
  // The limit is passed on in seconds: 2500 ms becomes 2.5.
  Json request = {{"toolName", "get_comp_tree"},
                  {"arguments", {{"detail", "with-expressions"}}},
                  {"timeoutSeconds", static_cast<double>(limit.count()) / 1000.0},
                  {"toolUseId", json_policy::text_or_null(call.tool_use_id)},
                  {"localRunId", json_policy::text_or_null(call.local_run_id)}};
  auto snapshot = agent_tools::decode_request(request);
  // Here and below a failure gives an empty object instead of an error: the question is still
  // worth asking without the composition's state.
  if (!snapshot) return Json::object();
  // The work may go on after this function has stopped waiting, so it owns copies of all it uses.
  const auto answer = run_abandonable(
      [app, snapshot = std::move(*snapshot)] { return runtime_calls::execute(app, snapshot); },
      std::chrono::steady_clock::now() + limit, &cancel);
  // The outer value is missing when the wait ended early, the inner one when the call itself
  // failed.
  if (!answer || !*answer) return Json::object();
  const Json& result = member_or_null(**answer, "result");
  if (!json_policy::is_true(member_or_null(result, "ok"))) return Json::object();
  return craft_comp_from_tree(member_or_null(result, "data"));
}

Json consult(const framework::AppHandle& app, const Json& event, const Json& arguments, const Json& craft,
             const Json& context) {
  const CancelToken cancel;
  const auto limit = agent::state(app).config.craft_consult;
  // This limit spans the snapshot and the server call together. Everything is captured by copy
  // because abandoned work can outlive this function, and the copied token is how the `cancel`
  // below still reaches it.
  auto answer = run_abandonable(
      [app, event, arguments, craft, context, cancel] {
        return request_craft_advice(app, event, arguments, craft, context, cancel);
      },
      std::chrono::steady_clock::now() + limit);
  if (!answer) {
    // Dropped: the transfer and any renewal wait end now, not after the answer.
    cancel.cancel();
    return unavailable_advice();
  }
  // An error from the request is dropped here: the agent receives the fixed answer and not the
  // cause.
  return *answer ? std::move(**answer) : unavailable_advice();
}

Result<Json> suggest(const framework::AppHandle& app, const Json& event, const Json& arguments,
                     const Json& craft, std::string_view account_id) {
  // Agents other than the main one get a successful answer saying that only the main conversation
  // can record lessons, so their run does not see a tool failure.
  if (!json_policy::text_equals(member_or_null(craft, "agent"), "main"))
    return Json{{"ok", true}, {"data", {{"text", "只有主对话可以记录经验。"}}}};
  CORVI_TRY(system_root, corvi_files::system_root(app));
  const std::string* run_id = text(member_or_null(event, "runId"));
  if (run_id == nullptr) return fail("Missing turn");
  const std::string* session_id = text(member_or_null(event, "sessionId"));
  if (session_id == nullptr) return fail("Missing session");
  // `craft` serves as the record's context: its `aeState` and `consultedRuleIds` are stored with
  // the lesson, and the run id becomes the turn id. The arguments are checked in
  // `append_candidate`, whose error is passed on.
  CORVI_TRY(added, append_candidate(agent::state(app).craft_candidates, system_root, account_id, arguments,
                                    craft, *run_id, *session_id));
  // A duplicate is a success as well; `added` is false and the text says that this session has
  // already recorded the same content.
  return Json{{"ok", true},
              {"data", {{"added", added}, {"text", added ? "已记录，等待审核" : "本会话已记录相同内容"}}},
              {"evidence", {{"verified", true}}}};
}

// ---- commands

using framework::AppHandle;
using framework::CommandCall;

Result<Json> execute_craft_tool_command(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(event, framework::arg<Json>(call, "event"));
  CORVI_TRY(context, framework::arg<Json>(call, "context"));
  return execute_craft_tool(app, event, context);
}

Result<Json> sync_craft_candidates(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(account_id, framework::arg<std::string>(call, "accountId"));
  CORVI_TRY(config, framework::arg<Json>(call, "config"));
  if (account_id == kLocalAccount) return Json();
  const std::string* token = text(member_or_null(config, "authorizationToken"));
  // Without a sign-in there is nothing to do, which is no error. The test comes before the
  // settings are built, so an incomplete configuration of a signed-out user does not fail the
  // command.
  if (token == nullptr || text::trim(*token).empty()) return Json();
  CORVI_TRY(system_root, corvi_files::system_root(app));
  CORVI_TRY(settings, backend_client::BackendCommandConfig::from_json(config));
  CORVI_TRY(client, backend_client::BackendCommandClient::create(std::move(settings)));
  CORVI_TRY_STATUS(
      sync_with(agent::state(app).craft_candidates, system_root, account_id, client, post_candidates));
  return Json();
}

// Needs neither a token nor the server, so the local account's queue is counted too, although it
// is never sent.
Result<Json> craft_candidate_count(const AppHandle& app, const CommandCall& call) {
  CORVI_TRY(account_id, framework::arg<std::string>(call, "accountId"));
  CORVI_TRY(system_root, corvi_files::system_root(app));
  CORVI_TRY(count, count_candidates(agent::state(app).craft_candidates, system_root, account_id));
  return Json(count);
}

}  // namespace

Result<Json> execute_craft_tool(const framework::AppHandle& app, const Json& event, const Json& context) {
  const Json& payload = member_or_null(event, "payload");
  const std::string* name = text(member_or_null(payload, "toolName"));
  if (name == nullptr) return fail("Missing Craft tool name");
  const Json& arguments = member_or_null(payload, "arguments");
  const Json& craft = member_or_null(payload, "craft");
  // A context without an account id counts as the local account: suggestions go to its queue and
  // consultations get no server advice.
  const std::string account_id =
      json_policy::optional_text(member_or_null(context, "accountId")).value_or(std::string(kLocalAccount));
  if (*name == "consult_craft") {
    // Checked before the account, so an invalid question is reported as an error even where no
    // advice could be had.
    if (!valid_question(arguments)) return fail("Invalid Craft question");
    // The local account is answered at once, without a snapshot or a network wait.
    if (account_id == kLocalAccount) return unavailable_advice();
    return consult(app, event, arguments, craft, context);
  }
  if (*name == "suggest_craft") return suggest(app, event, arguments, craft, account_id);
  return fail("Invalid Craft tool");
}

Json craft_comp_from_tree(const Json& tree) {
  const Json& comp = member_or_null(tree, "comp");
  const auto count = json_policy::count(member_or_null(comp, "numLayers"));
  const Json& layers = member_or_null(tree, "layers");
  // The statements below that no layer has something hold only for a complete list. A tree that
  // reports 12 layers but lists 10 therefore gives an empty summary, as does an entry that is no
  // object.
  if (!count || !layers.is_array() || layers.size() != *count ||
      !std::ranges::all_of(layers, [](const Json& layer) { return layer.is_object(); }))
    return Json::object();

  const auto type_is = [](std::string_view wanted) {
    return [wanted](const Json& layer) {
      return json_policy::text_equals(member_or_null(layer, "type"), wanted);
    };
  };
  const auto typed = [](const Json& layer) { return member_or_null(layer, "type").is_string(); };
  Json summary = {{"layerCount", *count}};
  // The key is set only when the answer is certain; a missing key means unknown, not false.
  if (const auto found = scan(layers, type_is("text"), typed)) summary["hasText"] = *found;
  if (const auto found = scan(layers, type_is("camera"), typed)) summary["hasCamera"] = *found;
  // Cameras and lights count as 3D whatever their `threeD` says.
  const auto three_d = [](const Json& layer) {
    return json_policy::is_true(member_or_null(layer, "threeD")) ||
           json_policy::text_equals(member_or_null(layer, "type"), "camera") ||
           json_policy::text_equals(member_or_null(layer, "type"), "light");
  };
  // A false answer needs a real boolean on every layer. A flat layer beside a camera without the
  // flag gives true; a flat layer beside a solid without the flag leaves `is3D` out.
  const auto knows_three_d = [](const Json& layer) { return member_or_null(layer, "threeD").is_boolean(); };
  if (const auto found = scan(layers, three_d, knows_three_d)) summary["is3D"] = *found;
  const auto expressions = [](const Json& layer) {
    const Json& properties = member_or_null(layer, "expressionProperties");
    return properties.is_array() && !properties.empty();
  };
  // A layer without listed expressions does not prove that it has none, so false is stated only
  // for a composition without layers. In other cases without a find the key stays out.
  if (std::ranges::any_of(layers, expressions)) {
    summary["hasExpressions"] = true;
  } else if (*count == 0) {
    summary["hasExpressions"] = false;
  }
  // Size and frame rate are given together or not at all: a frame rate of 0 drops the width and
  // height too.
  if (positive_number(member_or_null(comp, "width")) && positive_number(member_or_null(comp, "height")) &&
      positive_number(member_or_null(comp, "frameRate")))
    summary["comp"] = {{"w", comp["width"]}, {"h", comp["height"]}, {"fps", comp["frameRate"]}};
  return summary;
}

// Reports success with empty rules and a text telling the agent to carry on with common sense;
// `unavailable` lets a reader tell it from a real answer that has no rules.
Json unavailable_advice() {
  return Json{{"ok", true},
              {"data",
               {{"aeState", Json::object()},
                {"rules", Json::array()},
                {"text", "本轮没有可用建议，按常识继续"},
                {"unavailable", true}}}};
}

Result<Json> request_craft_advice(const framework::AppHandle& app, const Json& event, const Json& arguments,
                                  const Json& craft, const Json& context, const CancelToken& cancel) {
  CORVI_TRY(call, harness_execution::runtime_request(event));
  const agent::Config& limits = agent::state(app).config;
  // The snapshot has a limit of its own within the whole consultation, so a slow runtime does not
  // have to use up the time for the server call.
  const Json summary = snapshot_summary(app, call, limits.craft_snapshot, cancel);

  // Starts from the question and scope; the fields set next would replace any of the same name.
  Json body = arguments.is_object() ? arguments : Json::object();
  body["aeState"] = summary;
  body["alreadyGiven"] = member_or_null(craft, "alreadyGiven").is_array()
                             ? member_or_null(craft, "alreadyGiven")
                             : Json::array();
  body["agent"] =
      text(member_or_null(craft, "agent")) != nullptr ? member_or_null(craft, "agent") : Json("main");

  // Translates the context's names into those the backend settings are read from. The run id goes
  // along as the billing turn.
  const Json fields = {{"baseUrl", member_or_null(context, "serverUrl")},
                       {"authorizationToken", member_or_null(context, "sessionToken")},
                       {"installationId", member_or_null(context, "installationId")},
                       {"modelId", member_or_null(context, "model")},
                       {"billingTurnId", member_or_null(event, "runId")}};
  CORVI_TRY(settings, backend_client::BackendCommandConfig::from_json(fields));
  const auto post_limit = limits.craft_post;
  CORVI_TRY(answer, harness_execution::backend_request(
                        app, event, std::move(settings),
                        [&](const backend_client::BackendCommandConfig& config) -> Result<Json> {
                          // `settings` has been moved into the call, so the client must be built
                          // from the `config` handed in here.
                          CORVI_TRY(client, backend_client::BackendCommandClient::create(config));
                          CORVI_TRY_STATUS(client.login_guard());
                          http::Request request = client.json_request("POST", "/api/craft/consult", body);
                          // Connects the transfer to the token that `consult` cancels when its
                          // limit passes.
                          request.cancel = cancel;
                          return client.send_without_auth_guard_with_timeout(std::move(request), post_limit);
                        },
                        &cancel));
  // An empty reply counts as an answer without content. Any other value that is no object is an
  // error, which `consult` turns into the fixed answer.
  if (answer.is_null()) answer = Json::object();
  if (!answer.is_object()) return fail("The craft consult answer is not a JSON object");
  // Replaces any `aeState` from the server, so the agent sees exactly the state its question was
  // sent with.
  answer["aeState"] = summary;
  return Json{{"ok", true}, {"data", std::move(answer)}};
}

Status register_commands(CommandTable& table) {
  // The consult waits for the network and the queue's steps wait on its locks,
  // so all three run on the blocking pool.
  return table.add({
      {"execute_craft_tool", CommandMode::Blocking, execute_craft_tool_command},
      {"sync_craft_candidates", CommandMode::Blocking, sync_craft_candidates},
      {"craft_candidate_count", CommandMode::Blocking, craft_candidate_count},
  });
}

}  // namespace craft_tools
