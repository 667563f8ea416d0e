/*
 * Answers the platform questions for Linux from the environment, /etc/os-release, /proc and a
 * local socket. The folder functions share one path: an XDG variable if usable, else a folder
 * below home, with the application's part appended. The process lookup connects to a socket, takes
 * the peer's process id from the kernel and reads that process's command line.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>

#include "common/text.h"
#include "common/unique_fd.h"
#include "platform/platform.h"

namespace platform {
namespace fs = std::filesystem;
namespace {

// An environment folder counts only when it is absolute, as the XDG rules say.
std::optional<fs::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

Result<fs::path> xdg_folder(const char* variable, const char* fallback_below_home) {
  // Home is looked up only when the variable does not serve, so a set variable works even without
  // a home folder.
  if (auto folder = absolute_env(variable)) return *folder;
  CORVI_TRY(home, home_dir());
  return home / fallback_below_home;
}

Result<fs::path> below(Result<fs::path> base, const fs::path& relative) {
  if (!base) return base;
  // The appended part must be relative: with an absolute one, the path operator would drop the
  // base.
  return *base / relative;
}

Result<fs::path> data_home() {
  return xdg_folder("XDG_DATA_HOME", ".local/share");
}

// A process's command line with its arguments joined by blanks; empty when
// it cannot be read.
std::string command_line(pid_t pid) {
  constexpr std::size_t kMaxChars = 4096;
  std::ifstream file(fs::path("/proc") / std::to_string(pid) / "cmdline", std::ios::binary);
  std::string line(kMaxChars, '\0');
  file.read(line.data(), static_cast<std::streamsize>(line.size()));
  // Cut to what was read: nothing when the process has ended and the file did not open, at most
  // 4096 bytes of a long command line.
  line.resize(static_cast<std::size_t>(std::max<std::streamsize>(0, file.gcount())));
  // /proc separates and ends the arguments with NUL bytes; the blank left by the last one is
  // trimmed below.
  std::ranges::replace(line, '\0', ' ');
  return std::string(text::trim(text::decode_lossy(line)));
}

// The process listening on `socket_path`, or none. The connection is made
// without waiting: a listener too busy to take it counts as none.
std::optional<pid_t> listener_of(const fs::path& socket_path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& name = socket_path.native();
  // The name must be shorter than the field, so that the zeroed address keeps a terminating NUL
  // after the copy.
  if (name.empty() || name.size() >= sizeof(address.sun_path)) return std::nullopt;
  std::memcpy(address.sun_path, name.data(), name.size());
  const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::nullopt;
  ucred peer{};
  socklen_t size = sizeof peer;
  // For a connected Unix socket, SO_PEERCRED reports the process that was listening, so no message
  // has to be exchanged. The connection closes when fd leaves scope.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.pid <= 0) {
    return std::nullopt;
  }
  return peer.pid;
}

}  // namespace

Result<fs::path> app_data_dir(std::string_view bundle_identifier) {
  return below(data_home(), bundle_identifier);
}

Result<fs::path> logs_dir() {
  return below(xdg_folder("XDG_STATE_HOME", ".local/state"), "Corvi/logs");
}

Result<fs::path> default_bridge_dir() {
  return below(data_home(), "Corvi/Vexaron_Bridge");
}

Result<fs::path> cep_extensions_dir() {
  return below(data_home(), "Adobe/CEP/extensions");
}

Result<std::string> os_version() {
  std::ifstream release("/etc/os-release");
  if (!release) return fail("failed to read /etc/os-release");
  std::string line;
  while (std::getline(release, line)) {
    if (!line.starts_with("VERSION_ID=")) continue;
    // 11 is the length of "VERSION_ID=". The value may be quoted: "22.04" in double quotes becomes
    // 22.04.
    std::string_view value = text::trim(std::string_view(line).substr(11));
    // Two characters are needed so that a lone quote is not taken as both the opening and the
    // closing one.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    if (value.empty()) break;
    return std::string(value);
  }
  return fail("VERSION_ID is missing from /etc/os-release");
}

std::vector<AeProcess> after_effects_processes(const AeLookup& lookup) {
  // The default lookup has an empty folder and so finds nothing; a relative one would depend on
  // the working directory.
  if (!lookup.bridge_dir.is_absolute()) return {};
  const std::optional<pid_t> pid = listener_of(lookup.bridge_dir / kStandInAfterEffectsSocket);
  if (!pid) return {};
  return {{.pid = std::to_string(*pid), .command = command_line(*pid)}};
}

std::string_view os_name() {
  return "linux";
}

}  // namespace platform
