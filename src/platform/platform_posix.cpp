// What platform.h says the same way on Linux and macOS.
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include "common/text.h"
#include "platform/platform.h"

namespace platform {
namespace fs = std::filesystem;
namespace {

// The current user's home folder from the password database. The reentrant
// lookup keeps the entry in our own buffer, which no other thread's lookup
// can overwrite.
std::optional<fs::path> password_home() {
  constexpr std::size_t kMaxBuffer = std::size_t{1} << 20;
  std::vector<char> buffer(1024);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (error == EINTR) continue;
    if (error == ERANGE && buffer.size() < kMaxBuffer) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr || entry.pw_dir == nullptr) return std::nullopt;
    return fs::path(entry.pw_dir);
  }
}

}  // namespace

Result<fs::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return fs::path(home);
  if (auto home = password_home()) return *home;
  return fail("could not determine the home folder");
}

Result<fs::path> bridge_dir() {
  if (const char* value = std::getenv("CORVI_AE_BRIDGE_DIR"); value && text::is_valid_utf8(value)) {
    const std::string_view trimmed = text::trim(value);
    if (!trimmed.empty()) return fs::path(trimmed);
  }
  return default_bridge_dir();
}

}  // namespace platform
