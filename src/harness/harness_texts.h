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

inline constexpr std::array kHarnessTexts = {kUnknownSession, kMissingConfigMember};

}  // namespace harness
