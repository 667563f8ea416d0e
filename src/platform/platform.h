#pragma once
// The few operating-system facts that differ between macOS and Linux: per-user
// folders, the OS version, and the platform names sent to the server. One
// header; platform_linux.cpp and platform_macos.cpp each implement it, with
// platform_posix.cpp holding what both say the same way.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace platform {

// The user's home folder: HOME when set and absolute, else the password database.
Result<std::filesystem::path> home_dir();

// Per-application data: Application Support/<bundle id> on macOS,
// $XDG_DATA_HOME/<bundle id> on Linux.
Result<std::filesystem::path> app_data_dir(std::string_view bundle_identifier);

// Where the harness log goes: ~/Library/Logs/Corvi, $XDG_STATE_HOME/Corvi/logs.
Result<std::filesystem::path> logs_dir();

// The folder shared with the After Effects panel when CORVI_AE_BRIDGE_DIR is not set.
Result<std::filesystem::path> default_bridge_dir();

// The user's CEP extensions folder.
Result<std::filesystem::path> cep_extensions_dir();

// The OS version ("14.5"; on Linux VERSION_ID of /etc/os-release).
Result<std::string> os_version();

// The platform name the server knows: "macos" or "linux".
std::string_view os_name();

// The architecture name the server knows: "arm64" or "x64".
constexpr std::string_view arch_name() {
#if defined(__aarch64__)
  return "arm64";
#else
  return "x64";
#endif
}

}  // namespace platform
