#pragma once
// The image viewing tool: up to four pictures, each shrunk to fit 768 pixels
// and sent back as a JPEG data URL.

#include "common/json_policy.h"

namespace image_view {

Json view_image(const Json& args);

}  // namespace image_view
