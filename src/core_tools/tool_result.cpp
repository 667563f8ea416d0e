/*
 * Turns a failed core tool call into the JSON envelope that reports it. An error starts as a
 * CoreToolError, error_object makes its inner record with defaults filled in, and
 * core_error_result wraps that record and repeats the message as the summary. A cancelled run
 * takes the same path with a fixed code and hint.
 */
#include "core_tools/tool_result.h"

namespace tool_result {

CoreToolError CoreToolError::from_policy(core_tools_policy::PolicyError error) {
  return {std::move(error.code), std::move(error.message), std::string(kPathHint), std::nullopt};
}

Json error_object(const CoreToolError& error) {
  // The default keeps its five keys present as null or empty arrays; given details are not merged
  // with it, so keys they omit are absent.
  Json details = error.details ? *error.details
                               : Json{{"candidates", Json::array()},
                                      {"example", nullptr},
                                      {"expected", nullptr},
                                      {"issues", Json::array()},
                                      {"received", nullptr}};
  return Json{{"classification", "recoverable"},
              {"code", error.code},
              {"details", std::move(details)},
              {"hint", error.hint ? *error.hint : std::string(kDefaultHint)},
              {"message", error.message}};
}

Json core_error_result(std::string_view tool_name, const CoreToolError& error) {
  return Json{
      {"error", error_object(error)}, {"ok", false}, {"summary", error.message}, {"toolName", tool_name}};
}

Json cancelled_result(std::string_view tool_name) {
  return core_error_result(
      tool_name, CoreToolError::make("CANCELLED_NOT_STARTED", "The run was cancelled; this tool did not run.")
                     .with_hint("Nothing changed. Start a new request if the user wants to "
                                "continue."));
}

}  // namespace tool_result
