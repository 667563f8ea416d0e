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
#include <re2/re2.h>

#include "common/json_policy.h"
#include "common/text.h"
#include "common/timestamps.h"
#include "harness/harness_diagnostics.h"
#include "platform/platform.h"

namespace fs = std::filesystem;
using harness_diagnostics::Failure;

namespace harness_log {
namespace {

constexpr std::string_view kRedacted = "[REDACTED]";
constexpr std::string_view kTruncated = " [truncated]";

// Unicode white space (the White_Space property) as members of an RE2 class.
constexpr std::string_view kSpace = R"(\t\n\x0B\f\r \x{85}\pZ)";

struct Pattern {
  RE2 regex;
  std::string_view rewrite;
};

// The pattern with {0} standing for the white-space class members.
std::string spaced(fmt::format_string<const std::string_view&> pattern) {
  return fmt::format(pattern, kSpace);
}

// Compiled once for the process; RE2 matches in linear time, so a line of
// megabytes can neither stall nor exhaust the stack.
const std::array<Pattern, 3>& patterns() {
  static const std::array<Pattern, 3> compiled = {
      // API keys with the "sk-" secret-key prefix, ASCII case ignored.
      Pattern{RE2(R"(\b[sS][kK]-[A-Za-z0-9_\-]+)"), "[REDACTED]"},
      // A bearer credential up to white space, a quote, a backtick or a delimiter.
      Pattern{RE2(spaced(R"(\b[bB][eE][aA][rR][eE][rR][{0}]+[^{0}"'`,;}}\]]+)")), "Bearer [REDACTED]"},
      // The value of a token-bearing key: a quoted string or a bare word. The
      // interface's own token names are among them, as the replay redacts them too.
      Pattern{RE2(spaced(R"((?i)(["']?(?:x-api-key|sessionToken|ANTHROPIC_AUTH_TOKEN|authorizationToken|)"
                         R"(refreshToken)["']?[{0}]*[:=][{0}]*))"
                         R"((?:"(?:[^"\\]|\\.)*"|'(?:[^'\\]|\\.)*'|[^{0},;}}]+))")),
              R"(\1[REDACTED])"},
  };
  return compiled;
}

void replace_all(std::string& text, std::string_view needle, std::string_view replacement) {
  if (needle.empty()) return;
  std::size_t at = text.find(needle);
  if (at == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (; at != std::string::npos; at = text.find(needle, copied)) {
    out.append(text, copied, at - copied);
    out.append(replacement);
    copied = at + needle.size();
  }
  out.append(text, copied);
  text = std::move(out);
}

// The token as it stands between the quotes of a JSON string.
std::string json_escaped(const std::string& token) {
  const std::string quoted = json_policy::canonical(Json(token));
  return quoted.substr(1, quoted.size() - 2);
}

std::uint64_t wall_ms() {
  return static_cast<std::uint64_t>(system_time_millis(std::chrono::system_clock::now()));
}

std::expected<void, Failure> append_line(const fs::path& path, const std::string& line) {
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

  if (size + line.size() > kMaxFileBytes) {
    fs::path older = path;
    older.replace_extension("log.1");
    if (::unlink(older.c_str()) != 0 && errno != ENOENT) return os_failure();
    if (::rename(path.c_str(), older.c_str()) != 0) return os_failure();
  }

  return harness_diagnostics::append_private(path, line, false);
}

// Buffered reading of whole lines from a descriptor, each bounded.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // Reads up to and including the next line feed, at most `max` bytes; an
  // empty line at the end of the input. Fails with the read's error number.
  std::expected<void, int> read_line(std::string& line, std::size_t max) {
    line.clear();
    while (line.size() < max) {
      if (pos_ == len_) {
        if (auto filled = fill(); !filled) return filled;
        if (len_ == 0) return {};
      }
      const std::size_t room = std::min(len_ - pos_, max - line.size());
      const char* start = buffer_.data() + pos_;
      const char* end = static_cast<const char*>(std::memchr(start, '\n', room));
      const std::size_t taken = end == nullptr ? room : static_cast<std::size_t>(end - start) + 1;
      line.append(start, taken);
      pos_ += taken;
      if (end != nullptr) return {};
    }
    return {};
  }

  // Drops input up to and including the next line feed.
  std::expected<void, int> skip_line() {
    for (;;) {
      if (pos_ == len_) {
        if (auto filled = fill(); !filled) return filled;
        if (len_ == 0) return {};
      }
      const char* start = buffer_.data() + pos_;
      const char* end = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
      if (end != nullptr) {
        pos_ += static_cast<std::size_t>(end - start) + 1;
        return {};
      }
      pos_ = len_;
    }
  }

 private:
  std::expected<void, int> fill() {
    for (;;) {
      const ssize_t got = ::read(fd_, buffer_.data(), buffer_.size());
      if (got >= 0) {
        pos_ = 0;
        len_ = static_cast<std::size_t>(got);
        return {};
      }
      if (errno != EINTR) return std::unexpected(errno);
    }
  }

  int fd_;
  std::array<char, 8192> buffer_{};
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

}  // namespace

Result<fs::path> default_path() {
  Result<fs::path> folder = platform::logs_dir();
  if (!folder) return fail(std::move(folder.error()));
  return *folder / "harness-sidecar.log";
}

std::string redact_secrets(std::string_view text, const std::vector<std::string>& tokens) {
  std::string out(text);
  std::vector<const std::string*> ordered;
  for (const std::string& token : tokens) {
    if (!token.empty()) ordered.push_back(&token);
  }
  std::ranges::stable_sort(ordered, std::greater<>(), [](const std::string* token) { return token->size(); });
  for (const std::string* token : ordered) {
    replace_all(out, *token, kRedacted);
    const std::string escaped = json_escaped(*token);
    if (escaped != *token) replace_all(out, escaped, kRedacted);
  }
  for (const Pattern& pattern : patterns())
    RE2::GlobalReplace(&out, pattern.regex, re2::StringPiece(pattern.rewrite.data(), pattern.rewrite.size()));
  return out;
}

void HarnessLog::record(std::string_view message) {
  std::expected<void, Failure> written = std::unexpected(Failure::refusal("No log directory"));
  if (path_) {
    std::string line = fmt::format("[{}] {}", wall_ms(), redact_secrets(message, tokens_));
    if (line.size() >= kMaxLineBytes) {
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
  const std::string redacted = redact_secrets(message, tokens_);
  record(text::first_chars(redacted, limit));
}

void HarnessLog::remember_token(std::optional<std::string_view> token) {
  if (!token || token->empty() || std::ranges::find(tokens_, *token) != tokens_.end()) return;
  tokens_.emplace_back(*token);
}

void drain_stderr(int fd, std::mutex& mutex, HarnessLog& log, pid_t pid) {
  constexpr std::size_t kMaxRead = kMaxLineBytes + 1;
  LineReader reader(fd);
  std::string line;
  for (;;) {
    if (auto read = reader.read_line(line, kMaxRead); !read) {
      const std::lock_guard lock(mutex);
      log.record(fmt::format("pid={} stderr read failed: {}", pid, Failure::os(read.error()).kind()));
      return;
    }
    if (line.empty()) return;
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
    if (line.back() != '\n' && !reader.skip_line()) return;
  }
}

}  // namespace harness_log
