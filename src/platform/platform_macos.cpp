// The macOS side of platform.h. Built only on macOS.
#include "common/subprocess.h"
#include "common/text.h"
#include "platform/platform.h"

namespace platform {
namespace fs = std::filesystem;
namespace {

// Appends a path to the home folder and passes on a failure from home_dir(). The argument must be
// relative, since the / operator lets an absolute right side replace the home folder entirely.
Result<fs::path> below_home(const fs::path& relative) {
  CORVI_TRY(home, home_dir());
  return home / relative;
}

}  // namespace

Result<fs::path> app_data_dir(std::string_view bundle_identifier) {
  return below_home(fs::path("Library/Application Support") / bundle_identifier);
}

Result<fs::path> logs_dir() {
  return below_home("Library/Logs/Corvi");
}

Result<fs::path> default_bridge_dir() {
  return below_home("Library/Application Support/Corvi/Vexaron_Bridge");
}

Result<fs::path> cep_extensions_dir() {
  return below_home("Library/Application Support/Adobe/CEP/extensions");
}

Result<std::string> os_version() {
  subprocess::Options options;
  options.argv = {"/usr/bin/sw_vers", "-productVersion"};
  options.out = subprocess::Stdio::Pipe;
  // Error output is dropped, so a failing run is told apart only by its exit status or missing
  // text.
  options.err = subprocess::Stdio::Null;
  subprocess::RunLimits limits;
  // Keeps a hung tool from blocking the caller for more than about five seconds.
  limits.timeout = std::chrono::seconds(5);
  auto output = subprocess::run(options, limits);
  if (!output) return fail(output.error());
  // Trimming removes the trailing newline. The view points into output, so it is copied into a
  // string before output is destroyed.
  const std::string_view version = text::trim(output->out);
  if (!output->status.success() || version.empty()) return fail("sw_vers did not report a version");
  return std::string(version);
}

std::vector<AeProcess> after_effects_processes(const AeLookup& lookup) {
  return listed_bundle_processes(lookup);
}

std::string_view os_name() {
  return "macos";
}

}  // namespace platform
