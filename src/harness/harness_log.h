#pragma once
// The harness log: one file of timestamped lines holding the sidecar's standard
// error, the output lines that were no event, and the supervisor's notes. Every
// line is redacted before it is written (the session tokens handed to the
// sidecar, API keys, bearer tokens and token-bearing keys), and the file is
// bounded to 5 MiB plus one older generation. Writing never fails toward the
// caller: a line that cannot be written is dropped, and the first such failure
// of a log prints one notice on standard error.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fd_io.h"
#include "common/result.h"

namespace harness_log {

// Bounds of a line (line feed included) and of the current file.
inline constexpr std::size_t kMaxLineBytes = std::size_t{5} << 20;
inline constexpr std::size_t kMaxFileBytes = std::size_t{5} << 20;

// The log file in the platform's log folder.
Result<std::filesystem::path> default_path();

// Not synchronised: its owner keeps it behind one mutex with the reader threads.
class HarnessLog {
 public:
  // The file to write; none makes every record fail (and report once).
  void set_path(std::optional<std::filesystem::path> path) { path_ = std::move(path); }
  const std::optional<std::filesystem::path>& path() const { return path_; }

  // Appends "[<ms since the epoch>] <redacted message>" and a line feed.
  void record(std::string_view message);
  // Records the first `limit` characters of the redacted message, so a secret
  // across the limit is never written in part.
  void record_preview(std::string_view message, std::size_t limit);
  // Remembers a session token handed to the sidecar; absent, empty and known
  // tokens are ignored.
  void remember_token(std::optional<std::string_view> token);

  const std::vector<std::string>& tokens() const { return tokens_; }

 private:
  std::vector<std::string> tokens_;
  std::optional<std::filesystem::path> path_;
  bool reported_ = false;
};

// Reads the sidecar's standard error to its end, or until the reader is
// woken, and records each line as "pid=<pid> stderr: <line>", holding `mutex`
// only around each record. A line longer than the line bound is recorded as
// omitted and skipped.
void drain_stderr(fd_io::LineReader& reader, std::mutex& mutex, HarnessLog& log, pid_t pid);

}  // namespace harness_log
