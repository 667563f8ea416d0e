#pragma once
// The agent's craft tools: "consult_craft" asks Corvi-Server for production
// advice with a summary of the open composition, and never holds up the turn
// (a slow or failed consult answers the fallback advice); "suggest_craft"
// records a lesson in the account's candidate queue.

#include "common/cancel_token.h"
#include "common/json_policy.h"
#include "common/result.h"
#include "framework/app.h"
#include "framework/command_table.h"

namespace craft_tools {

// Either tool for a sidecar event ({"sessionId", "runId", "payload"}) and a
// host context ({"accountId", "serverUrl", "sessionToken", ...}).
Result<Json> execute_craft_tool(const framework::AppHandle& app, const Json& event, const Json& context);

// The composition summary of a "get_comp_tree" answer; {} when it does not fit.
Json craft_comp_from_tree(const Json& tree);

// The answer when no advice came.
Json unavailable_advice();

// One consult: snapshot, then the POST with at most one token renewal.
// `cancel` ends the transfer and any renewal wait at once.
Result<Json> request_craft_advice(const framework::AppHandle& app, const Json& event, const Json& arguments,
                                  const Json& craft, const Json& context, const CancelToken& cancel);

// execute_craft_tool, sync_craft_candidates and craft_candidate_count.
Status register_commands(CommandTable& table);

}  // namespace craft_tools
