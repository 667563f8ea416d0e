#pragma once
// The failure side of the tool-result envelope for the core tools: the error
// record every core tool returns, and the envelope it becomes.

#include <optional>
#include <string>
#include <string_view>

#include "common/json_policy.h"
#include "files/core_tools_policy.h"

namespace tool_result {

inline constexpr std::string_view kDefaultHint =
    "Read the target state, correct the call using error.details, or choose another tool before retrying.";
inline constexpr std::string_view kPathHint =
    "Use a path inside the Corvi workspace folder, an installed Skill, an attachment, or the current After "
    "Effects project folder.";

struct CoreToolError {
  std::string code;
  std::string message;
  std::optional<std::string> hint;
  std::optional<Json> details;

  static CoreToolError make(std::string_view code, std::string message) {
    return {std::string(code), std::move(message), std::nullopt, std::nullopt};
  }
  // Another function's error text.
  static CoreToolError from_text(std::string text) { return make("TOOL_FAILED", std::move(text)); }
  // A path refusal, with the hint that tells the agent where it may go.
  static CoreToolError from_policy(core_tools_policy::PolicyError error);
  CoreToolError with_hint(std::string text) && {
    hint = std::move(text);
    return std::move(*this);
  }
};

template <class T>
using CoreResult = std::expected<T, CoreToolError>;

// {"ok": false, "toolName", "summary", "error": {code, message, classification,
// hint, details}}; the hint and details replace the defaults whole.
Json core_error_result(std::string_view tool_name, const CoreToolError& error);

// The answer for a tool whose run was cancelled before it started.
Json cancelled_result(std::string_view tool_name);

// The "error" object alone, as copy_files reports it per item.
Json error_object(const CoreToolError& error);

}  // namespace tool_result
