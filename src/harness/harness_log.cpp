/*
 * Turns messages and the sidecar's standard error into redacted, size-bounded lines of a private
 * file. Both drain_stderr and record_preview end in record, which redacts, cuts and terminates the
 * line before append_line rotates the file if needed and appends. HarnessLog takes no lock itself,
 * so drain_stderr locks the shared mutex around each record but not while it waits for input.
 */
#include "harness/harness_log.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <expected>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/fd_io.h"
#include "common/log.h"
#include "common/text.h"
#include "common/timestamps.h"
#include "harness/harness_diagnostics.h"
#include "platform/platform.h"

namespace fs = std::filesystem;
using harness_diagnostics::Failure;

namespace harness_log {
namespace {

constexpr std::string_view kTruncated = " [truncated]";

std::uint64_t wall_ms() {
  return static_cast<std::uint64_t>(system_time_millis(std::chrono::system_clock::now()));
}

std::expected<void, Failure> append_line(const fs::path& path, const std::string& line) {
  // The default argument reads errno at each call, so call this right after the failed system
  // call.
  const auto os_failure = [](int error = errno) { return std::unexpected(Failure::os(error)); };
  const fs::path parent = path.parent_path();
  if (parent.empty()) return std::unexpected(Failure::refusal("No log parent"));
  std::error_code error;
  fs::create_directories(parent, error);
  if (error) return os_failure(error.value());

  std::uint64_t size = 0;
  struct stat entry {};
  if (::stat(path.c_str(), &entry) == 0)
    size = static_cast<std::uint64_t>(entry.st_size);
  else if (errno != ENOENT)
    return os_failure();

  // A line of exactly kMaxFileBytes still fits an empty file, and record makes none longer. So a
  // missing file, counted as size 0, never reaches the rename, which would fail on it.
  if (size + line.size() > kMaxFileBytes) {
    fs::path older = path;
    // "harness-sidecar.log" becomes "harness-sidecar.log.1".
    older.replace_extension("log.1");
    if (::unlink(older.c_str()) != 0 && errno != ENOENT) return os_failure();
    if (::rename(path.c_str(), older.c_str()) != 0) return os_failure();
  }

  return harness_diagnostics::append_private(path, line, false);
}

}  // namespace

Result<fs::path> default_path() {
  CORVI_TRY(folder, platform::logs_dir());
  return folder / "harness-sidecar.log";
}

void HarnessLog::record(std::string_view message) {
  std::expected<void, Failure> written = std::unexpected(Failure::refusal("No log directory"));
  if (path_) {
    std::string line = fmt::format("[{}] {}", wall_ms(), logging::redact_secrets(message, tokens_));
    if (line.size() >= kMaxLineBytes) {
      // Leaves room for the 12-byte marker and the line feed, and steps back to a character
      // boundary so no UTF-8 sequence is split.
      line.resize(text::floor_char_boundary(line, kMaxLineBytes - 1 - kTruncated.size()));
      line.append(kTruncated);
    }
    line.push_back('\n');
    written = append_line(*path_, line);
  }
  if (!written && !reported_) {
    reported_ = true;
    harness_diagnostics::print_unavailable("Corvi harness: diagnostic log unavailable (", written.error());
  }
}

void HarnessLog::record_preview(std::string_view message, std::size_t limit) {
  const std::string redacted = logging::redact_secrets(message, tokens_);
  record(text::first_chars(redacted, limit));
}

void HarnessLog::remember_token(std::optional<std::string_view> token) {
  if (!token || token->empty() || std::ranges::find(tokens_, *token) != tokens_.end()) return;
  tokens_.emplace_back(*token);
}

void drain_stderr(fd_io::LineReader& reader, std::mutex& mutex, HarnessLog& log, pid_t pid) {
  // One byte above the bound, so a read that fills it proves the line too long.
  constexpr std::size_t kMaxRead = kMaxLineBytes + 1;
  std::string line;
  for (;;) {
    const auto read = reader.read_line(line, kMaxRead);
    if (!read && read.error() == fd_io::kWoken) return;
    if (!read) {
      const std::lock_guard lock(mutex);
      log.record(fmt::format("pid={} stderr read failed: {}", pid, Failure::os(read.error()).kind()));
      return;
    }
    if (!*read) return;
    if (line.size() < kMaxRead) {
      std::string decoded = text::decode_lossy(line);
      while (!decoded.empty() && (decoded.back() == '\r' || decoded.back() == '\n'))
        decoded.pop_back();
      const std::lock_guard lock(mutex);
      log.record(fmt::format("pid={} stderr: {}", pid, decoded));
      continue;
    }
    {
      const std::lock_guard lock(mutex);
      log.record(fmt::format("pid={} stderr: [oversized line omitted]", pid));
    }
    // If the line feed was the last byte read, the line is already consumed, and skipping would
    // swallow the next one.
    if (line.back() != '\n' && !reader.skip_line()) return;
  }
}

}  // namespace harness_log
