#pragma once
// The few operating-system facts that differ between macOS and Linux: per-user
// folders, the OS version, whether After Effects runs, and the platform names
// sent to the server. One header; platform_linux.cpp and platform_macos.cpp
// each implement it, with platform_posix.cpp holding what both say the same
// way and after_effects.cpp the macOS process list, built on both so that
// its reading is tested everywhere.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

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

// The folder shared with the After Effects panel: CORVI_AE_BRIDGE_DIR when it
// holds text, else default_bridge_dir().
Result<std::filesystem::path> bridge_dir();

// The user's CEP extensions folder.
Result<std::filesystem::path> cep_extensions_dir();

// The OS version ("14.5"; on Linux VERSION_ID of /etc/os-release).
Result<std::string> os_version();

// A running After Effects main process: its id and its command line, both as text.
struct AeProcess {
  std::string pid;
  std::string command;
  friend bool operator==(const AeProcess&, const AeProcess&) = default;
};

struct AeLookup {
  // macOS: the process lister, found through PATH, and how long it may take
  // before it counts as having found nothing.
  std::string pgrep = "pgrep";
  std::chrono::milliseconds deadline{5000};
  // Linux: the folder shared with the After Effects panel, where the stand-in
  // runtime's simulated After Effects listens.
  std::filesystem::path bridge_dir;
};

// The socket in the bridge folder on which the stand-in Corvi Runtime's
// simulated After Effects listens while it runs (resources/runtime).
inline constexpr std::string_view kStandInAfterEffectsSocket = "stand-in-after-effects.sock";

// The After Effects main processes running now. On macOS, the application's
// main executable as pgrep -afil "After Effects" lists it. On Linux, where
// After Effects does not run, what stands for it: the process listening on
// kStandInAfterEffectsSocket in `bridge_dir` (a socket left behind by a
// stopped runtime refuses the connection, which reads as closed). An
// inspection that cannot finish finds none. Blocks.
std::vector<AeProcess> after_effects_processes(const AeLookup& lookup);

// macOS: the main executables among pgrep's "<pid> <command>" lines, in order:
// a command inside the application's bundle, without the helpers that also
// run from there.
std::vector<AeProcess> bundle_processes_in(std::string_view pgrep_output);

// macOS: runs the lister and reads its lines; a lister that cannot start,
// fails or overruns the deadline found nothing (pgrep ends with status 1 when
// nothing matches).
std::vector<AeProcess> listed_bundle_processes(const AeLookup& lookup);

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
