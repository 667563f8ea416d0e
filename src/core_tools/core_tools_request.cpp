/*
 * Turns the JSON of a core-tool call into a typed request and finds text inside arguments and
 * results. parse_request parses the text and hands the value to read_request, which passes the
 * context on to read_context; the first failure ends the chain and is returned. find_string_field
 * unwraps each value with embedded_json_value before looking inside, so JSON carried in text is
 * searched like nested JSON.
 */
#include "core_tools/core_tools_request.h"

#include <algorithm>
#include <vector>

#include "common/text.h"

namespace core_tools_request {

Result<std::optional<CoreToolContext>> read_context(const Json& value) {
  if (value.is_null()) return std::optional<CoreToolContext>();
  CORVI_TRY(record, json_policy::Record::open(value, "struct CoreToolContext"));
  CORVI_TRY(folder, record.optional<std::string>("aeProjectDirectory"));
  return std::optional<CoreToolContext>(CoreToolContext{std::move(folder)});
}

Result<ExecuteCorviCoreToolRequest> read_request(const Json& value) {
  CORVI_TRY(record, json_policy::Record::open(value, "struct ExecuteCorviCoreToolRequest"));
  ExecuteCorviCoreToolRequest request;
  // When several members are wrong, the order of these reads decides which error is reported.
  CORVI_TRY(tool_use_id, record.optional<std::string>("toolUseId"));
  CORVI_TRY(tool_name, record.required<std::string>("toolName"));
  CORVI_TRY(local_run_id, record.optional<std::string>("localRunId"));
  CORVI_TRY(idempotency_key, record.optional<std::string>("idempotencyKey"));
  request.tool_use_id = std::move(tool_use_id);
  request.tool_name = std::move(tool_name);
  // The type is not checked here; an absent member leaves the null that execute_corvi_core_tool
  // later replaces.
  if (const Json* arguments = record.find("arguments")) request.arguments = *arguments;
  request.local_run_id = std::move(local_run_id);
  request.idempotency_key = std::move(idempotency_key);
  if (const Json* context = record.find("context")) {
    CORVI_TRY(read, read_context(*context));
    request.context = std::move(read);
  }
  return request;
}

Result<ExecuteCorviCoreToolRequest> parse_request(std::string_view text) {
  CORVI_TRY(value, json_policy::parse(text));
  return read_request(value);
}

Result<std::string> required_string_arg(const Json& args, std::string_view name) {
  // Missing, null, numeric and blank values all end in the same error.
  const Json& value = json_policy::member_or_null(args, name);
  if (value.is_string() && !text::trim(value.get_ref<const std::string&>()).empty())
    return value.get<std::string>();
  return failf("Missing required argument: {}", name);
}

Json embedded_json_value(const Json& value) {
  Json current = value;
  // Peels one layer per round: text holding "5" in quotes becomes the text 5, then the number 5.
  // Each layer of text loses at least its quotes, so the loop ends.
  while (current.is_string()) {
    auto parsed = json_policy::parse(current.get_ref<const std::string&>());
    if (!parsed) break;
    current = std::move(*parsed);
  }
  return current;
}

std::optional<std::string> find_string_field(const Json& value, std::string_view key) {
  const Json unwrapped = embedded_json_value(value);
  if (unwrapped.is_array()) {
    for (const Json& element : unwrapped) {
      if (auto found = find_string_field(element, key)) return found;
    }
    return std::nullopt;
  }
  if (!unwrapped.is_object()) return std::nullopt;
  // The member is returned as it stands, even if its text is itself JSON. One that is not text
  // does not end the search; it is visited below with the others.
  if (const Json& own = json_policy::member_or_null(unwrapped, key); own.is_string())
    return own.get<std::string>();
  std::vector<std::string> names;
  for (const auto& member : unwrapped.items())
    names.push_back(member.key());
  // Sorting fixes which match wins: for "id" in {"b":{"id":"2"},"a":{"id":"1"}} the answer is "1".
  std::ranges::sort(names);
  for (const std::string& name : names) {
    if (auto found = find_string_field(unwrapped.at(name), key)) return found;
  }
  return std::nullopt;
}

}  // namespace core_tools_request
