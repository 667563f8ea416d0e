/*
 * Holds constant pairs of English and Chinese texts, which Menu::standard turns into labels: plain
 * ones through `pick`, those with a "{}" through `say`. The pairs are views of string literals, so
 * they cost no allocation and stay valid for the whole run.
 */
#pragma once
// The standard menu's and the About dialog's texts, in both languages; "{}"
// is the product name.

#include <array>

#include "framework/interface_locale.h"

namespace framework::menu_texts {

using interface_locale::Texts;

// Both languages need the same "{}" places: the format is read at run time, so a place without a
// value throws when the text is built, not when it is compiled.
inline constexpr Texts kAbout = {"About {}", "关于 {}"};
inline constexpr Texts kHide = {"Hide {}", "隐藏 {}"};
inline constexpr Texts kQuit = {"Quit {}", "退出 {}"};
inline constexpr Texts kFile = {"File", "文件"};
inline constexpr Texts kCloseWindow = {"Close Window", "关闭窗口"};
inline constexpr Texts kEdit = {"Edit", "编辑"};
inline constexpr Texts kUndo = {"Undo", "撤销"};
inline constexpr Texts kRedo = {"Redo", "重做"};
inline constexpr Texts kCut = {"Cut", "剪切"};
inline constexpr Texts kCopy = {"Copy", "复制"};
inline constexpr Texts kPaste = {"Paste", "粘贴"};
inline constexpr Texts kSelectAll = {"Select All", "全选"};
inline constexpr Texts kView = {"View", "显示"};
inline constexpr Texts kFullscreen = {"Toggle Full Screen", "切换全屏"};
inline constexpr Texts kWindow = {"Window", "窗口"};
inline constexpr Texts kMinimize = {"Minimize", "最小化"};
// Labels the item whose id is kMenuMaximize.
inline constexpr Texts kZoom = {"Zoom", "缩放"};
// The About dialog: its title and the version line.
inline constexpr Texts kAboutTitle = {"About {}", "关于 {}"};
inline constexpr Texts kVersion = {"Version {}", "版本 {}"};

// Kept by hand: a text added above must be added here too, or code that walks this array will miss
// it.
inline constexpr std::array kAll = {kAbout,  kHide,     kQuit, kFile,       kCloseWindow, kEdit, kUndo,
                                    kRedo,   kCut,      kCopy, kPaste,      kSelectAll,   kView, kFullscreen,
                                    kWindow, kMinimize, kZoom, kAboutTitle, kVersion};

}  // namespace framework::menu_texts
