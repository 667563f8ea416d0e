// corvi-desktop: the desktop host is not built yet; this entry only reports
// which build it is.
#include <fmt/format.h>

#include "common/build_config.h"
#include "common/subprocess.h"

int main() {
  subprocess::ignore_sigpipe();
  fmt::print("{} {}: the desktop window is not available in this build.\n", build_config::kProductName,
             build_config::kVersion);
  return 0;
}
