#pragma once
// The interface build embedded by the build (see cmake/CorviAssets.cmake).

#include <optional>

#include "framework/assets.h"

namespace framework::embedded {

AssetTable ui_assets();
std::optional<Icon> ui_window_icon();

}  // namespace framework::embedded
