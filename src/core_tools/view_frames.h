#pragma once
// The frame sheet tool without After Effects: local image frames only, viewed
// through view_image and paired with their labels.

#include "common/json_policy.h"
#include "core_tools/tool_result.h"
#include "files/core_tools_policy.h"

namespace view_frames {

tool_result::CoreResult<Json> view_frames(const core_tools_policy::PathPolicy& policy, const Json& args);

}  // namespace view_frames
