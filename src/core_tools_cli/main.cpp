// corvi-core-tools-cli: answers no tool yet; it reports which build it is.
#include <fmt/format.h>

#include "common/build_config.h"
#include "common/subprocess.h"

int main() {
  subprocess::ignore_sigpipe();
  fmt::print("corvi-core-tools-cli {}: no tools are available in this build.\n", build_config::kVersion);
  return 0;
}
