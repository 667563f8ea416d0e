#pragma once
// What the desktop reads of the runtime's tool entries: the product metadata,
// the internal tools, and the flat descriptions the agent and the interface see.

#include <string_view>
#include <vector>

#include "common/json_policy.h"

namespace tool_catalogue {

// The product metadata of a tool entry: "_meta"."corvi" when that is an
// object, else the "_meta" keys prefixed "corvi/" without the prefix.
Json corvi_meta(const Json& tool);
// Tools that serve the desktop itself and are never offered to the agent.
bool is_internal_tool(const Json& tool);
// The runtime's own tools, internal whatever the listing says.
bool is_internal_name(std::string_view name);
// The flat description of one tool: always the same 15 keys.
Json flatten_tool(const Json& tool);
// The flat descriptions of the tools that are not internal, in order.
std::vector<Json> collect_public_tools(const std::vector<Json>& tools);

}  // namespace tool_catalogue
