#pragma once
// The diagnostic probe: how the runtime is run, its public tools, and what it
// knows of the After Effects panel and the open project.

#include <optional>
#include <string>
#include <string_view>

#include "common/json_policy.h"
#include "framework/app.h"

namespace runtime_probe {

// {"content": [{"text", "type": "text"}], "isError"}; a JSON text is used as
// it is, any other value as its compact canonical form.
Json mcp_text_result(const Json& value, bool is_error);

// The answer of "probe-ae" and "get-active-context" from the status call.
Json probe_result(std::string_view command, std::optional<std::string> server_root, const Json& status,
                  const Json& envelope);

// The answer {ok, command, message, payload} of one sub-command; `command` is
// the request's, untrimmed. Blocks while the runtime is asked.
Json runtime_helper_probe(const framework::AppHandle& app, const std::optional<std::string>& command);

}  // namespace runtime_probe
