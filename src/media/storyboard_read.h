#pragma once
// The agent's storyboards: a `storyboard` folder in a project's Corvi files
// folder (or in a project cache folder under the system root) holding
// storyboard.html, shot drawings (SVG) under shots/ and style frames (PNG)
// under styleframes/. Only static, self-contained drawings and well-formed
// PNG files get through; every refusal is the one storyboard error.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_policy.h"
#include "common/result.h"

namespace storyboard_read {

inline constexpr std::string_view kStoryboardError = "分镜文件无法读取，请重新生成分镜。";

// The board's page, when the folder is one of the two storyboard places and
// nothing from the page up to the file-system root is a link.
Result<std::filesystem::path> storyboard_html_path(const std::filesystem::path& home,
                                                   const std::filesystem::path& folder);

// {html, images}: the page's text and, as data URLs, the assets its src
// attributes name followed by the requested ones.
Result<Json> read_storyboard_board(const std::filesystem::path& home, const std::filesystem::path& folder,
                                   const std::vector<std::string>& requested);

}  // namespace storyboard_read
