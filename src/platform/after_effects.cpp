// The macOS After Effects process list: pgrep's lines, kept when they are the
// application's main executable. Built on Linux too, where nothing calls it,
// so that its reading is tested on every build.
#include <array>

#include "common/subprocess.h"
#include "common/text.h"
#include "platform/platform.h"

namespace platform {
namespace {

// The application's main executable inside its bundle, without the helper
// processes that also run from inside the bundle.
bool is_bundle_main(std::string_view lowered_command) {
  if (lowered_command.find("/adobe after effects") == std::string_view::npos ||
      lowered_command.find("/contents/macos/after effects") == std::string_view::npos) {
    return false;
  }
  constexpr std::array kHelpers = {"cephtmlengine", "teamprojectslocalhub", "crashpad", "dynamiclinkmanager",
                                   "aeselflink"};
  for (const std::string_view helper : kHelpers) {
    if (lowered_command.find(helper) != std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

std::vector<AeProcess> bundle_processes_in(std::string_view pgrep_output) {
  std::vector<AeProcess> processes;
  std::size_t start = 0;
  while (start <= pgrep_output.size()) {
    std::size_t end = pgrep_output.find('\n', start);
    if (end == std::string_view::npos) end = pgrep_output.size();
    const std::string_view line = text::trim(pgrep_output.substr(start, end - start));
    start = end + 1;
    const std::size_t blank = line.find_first_of(" \t");
    if (line.empty() || blank == std::string_view::npos) continue;
    const std::string_view command = line.substr(blank + 1);
    if (!is_bundle_main(text::lower(command))) continue;
    processes.push_back({.pid = std::string(line.substr(0, blank)), .command = std::string(command)});
  }
  return processes;
}

std::vector<AeProcess> listed_bundle_processes(const AeLookup& lookup) {
  subprocess::Options options;
  options.argv = {lookup.pgrep, "-afil", "After Effects"};
  const auto output = subprocess::run(options, {.timeout = lookup.deadline});
  if (!output || !output->status.success() || output->timed_out) return {};
  return bundle_processes_in(text::decode_lossy(output->out));
}

}  // namespace platform
