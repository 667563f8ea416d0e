#pragma once
// The plugin install's failure texts that name their cause, in both
// languages: the folder that could not be read, or the git step and how it
// ended.

#include <array>

#include "framework/interface_locale.h"

namespace plugin_manager {

// A folder of the install (the source, the plugins folder) that could not be
// read: the folder, then the system's reason.
inline constexpr interface_locale::Texts kFolderUnreadable = {
    "Plugin folder \"{}\" cannot be read: {}",
    "无法读取插件文件夹“{}”：{}",
};

// git ran and failed: the step ("clone", "checkout", ...), then its end
// ("exit code 128").
inline constexpr interface_locale::Texts kGitStepFailed = {
    "Plugin git operation failed: git {} ended with {}",
    "插件的 git 操作失败：git {} 以 {} 结束",
};

// git could not be started: the system's reason.
inline constexpr interface_locale::Texts kGitNotStarted = {
    "Plugin git operation failed: git could not be started: {}",
    "插件的 git 操作失败：无法启动 git：{}",
};

// A clone that grew past the bound: the bound in MiB.
inline constexpr interface_locale::Texts kCloneTooLarge = {
    "Plugin repository is larger than {} MiB and was not installed",
    "插件仓库超过 {} MiB，未安装",
};

inline constexpr std::array kPluginTexts = {kFolderUnreadable, kGitStepFailed, kGitNotStarted,
                                            kCloneTooLarge};

}  // namespace plugin_manager
