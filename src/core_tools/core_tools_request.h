#pragma once
// The core-tool request record and the readers the core tools use on their
// arguments and on the results they get back.

#include <optional>
#include <string>
#include <string_view>

#include "common/json_policy.h"
#include "common/result.h"

namespace core_tools_request {

struct CoreToolContext {
  std::optional<std::string> ae_project_directory;
};

struct ExecuteCorviCoreToolRequest {
  std::optional<std::string> tool_use_id;
  std::string tool_name;
  Json arguments;  // null when absent
  std::optional<std::string> local_run_id;
  std::optional<std::string> idempotency_key;
  std::optional<CoreToolContext> context;
};

// Unknown members are ignored; a missing "toolName" or a member of the wrong
// type refuses the whole record with the reader's text.
Result<ExecuteCorviCoreToolRequest> read_request(const Json& value);
Result<std::optional<CoreToolContext>> read_context(const Json& value);
// As read_request, from text; a member given twice is refused too.
Result<ExecuteCorviCoreToolRequest> parse_request(std::string_view text);

// The member's text, untrimmed, when it is text that is not blank; else
// "Missing required argument: {name}".
Result<std::string> required_string_arg(const Json& args, std::string_view name);

// Text that parses whole as JSON replaced by the parsed value, repeatedly;
// every other value as it is.
Json embedded_json_value(const Json& value);

// Depth first, through JSON carried in text: an object's own text member
// `key` first, then its members in byte order of their names.
std::optional<std::string> find_string_field(const Json& value, std::string_view key);

}  // namespace core_tools_request
