#pragma once
// The harness commands' own failure texts, in both languages: each names its
// cause, so a user can tell a missing session from a missing sidecar.

#include <array>

#include "framework/interface_locale.h"

namespace harness {

// A line for a session no start ever named, while no sidecar runs.
inline constexpr interface_locale::Texts kUnknownSession = {
    "Unknown harness session \"{}\": no session with this ID was started; start the session first",
    "未知的 harness 会话“{}”：没有以这个 ID 启动过会话，请先启动会话",
};

// A session start whose configuration lacks a member it needs.
inline constexpr interface_locale::Texts kMissingConfigMember = {
    "Invalid harness session ID: the session configuration has no \"{}\"",
    "harness 会话 ID 无效：会话配置缺少“{}”",
};

// A turn ended because its sidecar left its input unread and was started again.
inline constexpr interface_locale::Texts kSidecarHung = {
    "The agent stopped responding and was restarted. Resume in a new turn; unfinished edits were not "
    "retried.",
    "智能体停止响应，已重新启动。请在新的一轮中继续；未完成的编辑没有重试。",
};

inline constexpr std::array kHarnessTexts = {kUnknownSession, kMissingConfigMember, kSidecarHung};

}  // namespace harness
