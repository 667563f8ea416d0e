#pragma once
// "corvi_run_skill": a script Skill's runner executed in After Effects through
// the runtime, then a read-only look at what it changed.

#include <optional>
#include <string>

#include "common/json_policy.h"
#include "core_tools/tool_result.h"
#include "framework/app.h"

namespace skill_run {

struct RunIds {
  std::optional<std::string> local_run_id;
  std::optional<std::string> idempotency_key;
  std::optional<std::string> tool_use_id;
};

// Blocks on the runtime calls; call it from the blocking pool.
tool_result::CoreResult<Json> run_skill(const framework::AppHandle& app, const RunIds& ids, const Json& args);

// "{prefix}:{milliseconds since the epoch}:{process-wide counter}".
std::string next_generated_key(std::string_view prefix);

}  // namespace skill_run
