#pragma once
// Viewing up to four local pictures the path policy admits: each scaled to fit
// 768 (or, for "high" detail, 2048) pixels and answered as a data URL with its
// sizes. A picture missing from a snapshot folder is looked for by its frame
// number, else the closest names there are suggested.

#include "common/json_policy.h"
#include "core_tools/tool_result.h"
#include "files/core_tools_policy.h"

namespace view_image {

tool_result::CoreResult<Json> view_image(const core_tools_policy::PathPolicy& policy, const Json& args);

}  // namespace view_image
