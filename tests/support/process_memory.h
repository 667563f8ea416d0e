#pragma once
// Resident memory of the processes a test started, read from /proc: the
// program and the web processes of a real window, found below the WebDriver
// that launched it.

#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace test_support {

// A field of /proc/<pid>/status as a number ("VmRSS" is in KiB); 0 when missing.
inline long proc_status_number(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field + ":")) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  return 0;
}

// Whether `pid` runs below `ancestor`.
inline bool descends_from(pid_t pid, pid_t ancestor) {
  for (int depth = 0; pid > 1 && depth < 64; ++depth) {
    pid = static_cast<pid_t>(proc_status_number(pid, "PPid"));
    if (pid == ancestor) return true;
  }
  return false;
}

// The resident memory, in MiB, of every process below `root` whose name
// starts with `name` ("WebKitWebProc": the web processes).
inline double rss_mib_below(pid_t root, const std::string& name) {
  long kib = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const pid_t pid = static_cast<pid_t>(std::strtol(entry.path().filename().c_str(), nullptr, 10));
    if (pid <= 0) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string command;
    std::getline(comm, command);
    if (command.starts_with(name) && descends_from(pid, root)) kib += proc_status_number(pid, "VmRSS");
  }
  return static_cast<double>(kib) / 1024;
}

}  // namespace test_support
