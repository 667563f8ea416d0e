#include <cstdlib>
#include <fstream>
#include <optional>

#include "common/text.h"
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
  if (auto folder = absolute_env(variable)) return *folder;
  CORVI_TRY(home, home_dir());
  return home / fallback_below_home;
}

Result<fs::path> below(Result<fs::path> base, const fs::path& relative) {
  if (!base) return base;
  return *base / relative;
}

Result<fs::path> data_home() {
  return xdg_folder("XDG_DATA_HOME", ".local/share");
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
    std::string_view value = text::trim(std::string_view(line).substr(11));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    if (value.empty()) break;
    return std::string(value);
  }
  return fail("VERSION_ID is missing from /etc/os-release");
}

std::string_view os_name() {
  return "linux";
}

}  // namespace platform
