#include "common/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <functional>
#include <system_error>

#include <re2/re2.h>

#include "common/json_policy.h"

namespace logging {
namespace {

constexpr std::string_view kRedacted = "[REDACTED]";

// Unicode white space (the White_Space property) as members of an RE2 class.
constexpr std::string_view kSpace = R"(\t\n\x0B\f\r \x{85}\pZ)";

struct Pattern {
  RE2 regex;
  std::string_view rewrite;
};

// The pattern with {0} standing for the white-space class members.
std::string spaced(std::string_view pattern) {
  return fmt::format(fmt::runtime(pattern), kSpace);
}

// The names whose values are secrets, as the last words of a key: "token"
// covers "accessToken", "refresh_token", "id-token" and "ANTHROPIC_AUTH_TOKEN".
// Words are matched in camelCase, snake_case and kebab-case, any letter case.
constexpr std::array<std::string_view, 12> kSecretNames = {
    "token",   "secret",     "password",    "passwd",    "pwd",    "otp",
    "api key", "access key", "private key", "signature", "cookie", "credential",
};

// kSecretNames as one RE2 group, a space between words standing for an
// optional "_" or "-".
std::string secret_names() {
  std::string group = "(?:";
  for (const std::string_view name : kSecretNames) {
    if (group.size() > 3) group += '|';
    for (const char c : name)
      group += c == ' ' ? std::string("[_-]?") : std::string(1, c);
  }
  return group + ")";
}

// What stands between a key and its value: the key's closing quotes at any
// escaping depth, then ":" or "=", plain or percent-encoded (a URL inside
// another), with white space around.
constexpr std::string_view kSeparator = R"(\\*["']?[{0}]*(?:[:=]|%3[aAdD])[{0}]*)";

// What a secret value looks like after its key: a value already redacted (so
// the patterns may run over each other's output), a JSON array, a JSON
// string, a JSON string escaped inside another string at any depth (\"…\"), a
// single-quoted string, or a bare word up to white space, a quote, a
// backslash or a delimiter. After a plural name ("tokens: 5") a bare number
// is a count, not a secret.
std::string value(bool plural) {
  constexpr std::string_view kDelimiters = R"({0}"'\\,;&}}\])";
  const std::string bare = fmt::format("[^{}]", kDelimiters);
  const std::string word = plural ? fmt::format("{0}*[^{1}0-9]{0}*", bare, kDelimiters) : bare + "+";
  return R"((?:\[REDACTED\]|\[(?:[^\]"]|"(?:[^"\\]|\\.)*")*\]|"(?:[^"\\]|\\.)*"|\\+"[^"]*"|'(?:[^'\\]|\\.)*'|)" +
         word + ")";
}

// Compiled once for the process; RE2 matches in linear time, so a line of
// megabytes can neither stall nor exhaust the stack. Never destroyed: detached
// reader threads may still log while the process exits.
const std::array<Pattern, 14>& patterns() {
  const std::string separator(kSeparator);
  static const auto& compiled = *new std::array<Pattern, 14>{
      // PEM blocks (keys, certificates) to their end line or the end of the
      // text; first, so no key pattern takes only their first word.
      Pattern{RE2(R"(-----BEGIN [A-Z0-9 ]+-----(?s:.*?)(?:-----END [A-Z0-9 ]+-----|$))"), "[REDACTED]"},
      // JSON web tokens: three Base64url parts, the first a JSON object.
      Pattern{RE2(R"(\beyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]*)"), "[REDACTED]"},
      // The user information of a URL.
      Pattern{RE2(R"((?i)\b([a-z][a-z0-9+.-]*://)[^/?#@"'<>\s\\]+@)"), R"(\1[REDACTED]@)"},
      // A cookie header: every pair up to the end of the line.
      Pattern{RE2(R"((?i)\b((?:set-)?cookie:[ \t]*)[^\r\n]+)"), R"(\1[REDACTED])"},
      // API keys with the "sk-" secret-key prefix, ASCII case ignored.
      Pattern{RE2(R"(\b[sS][kK]-[A-Za-z0-9_\-]+)"), "[REDACTED]"},
      // Keys and tokens known by their prefix: GitHub, Slack, payment keys,
      // cloud access key ids.
      Pattern{
          RE2(R"(\b(?:gh[pousr]_[A-Za-z0-9]{16,}|github_pat_[A-Za-z0-9_]{16,}|xox[abeprs]-[A-Za-z0-9-]{8,})"
              R"(|[sr]k_(?:live|test)_[A-Za-z0-9]{8,}|A[KS]IA[0-9A-Z]{16})\b)"),
          "[REDACTED]"},
      // A bearer credential percent-encoded inside a URL ("%20" or "+" for the space).
      Pattern{RE2(R"((?i)(%20|\+)bearer(?:%20|\+)+[^\s"'`,;&}\[\]\\]+)"), R"(\1Bearer%20[REDACTED])"},
      // A bearer credential up to white space, a quote, a backtick or a delimiter.
      Pattern{RE2(spaced(R"(\b[bB][eE][aA][rR][eE][rR][{0}]+[^{0}"'`,;}}\[\]\\]+)")), "Bearer [REDACTED]"},
      // An authorization header or key, its scheme (Basic, Token…) kept; a
      // bearer credential is already redacted by now.
      Pattern{RE2(spaced(R"((?i)(\bauthorization\\*["']?[{0}]*[:=][{0}]*\\*["']?(?:[a-z]+[{0}]+)?))" +
                         value(false))),
              R"(\1[REDACTED])"},
      // The value of a secret-bearing key, singular or plural, plain or quoted
      // at any escaping depth, after ":" or "=" (JSON, headers, query strings,
      // the environment), its value on the same line or the next.
      Pattern{RE2(spaced(R"((?i)(\b[a-z0-9_-]*?)" + secret_names() + separator + ")" + value(false))),
              R"(\1[REDACTED])"},
      Pattern{RE2(spaced(R"((?i)(\b[a-z0-9_-]*?)" + secret_names() + "s" + separator + ")" + value(true))),
              R"(\1[REDACTED])"},
      // The short keys that sign, authorise or name a session ("sig=",
      // "key=", "x-session-id:").
      Pattern{RE2(spaced(R"((?i)(\b(?:sig|key|x-session-id))" + separator + ")" + value(false))),
              R"(\1[REDACTED])"},
      // Session and refresh cookies or query keys ("session=", "refresh="),
      // and an authorization code in a query ("?code="): only in that form,
      // as a "code" elsewhere is an error or status code.
      Pattern{RE2(spaced(R"((?i)((?:\b(?:session|refresh)|(?:[?&#]|%3[fF]|%26)code)(?:=|%3[dD])))" +
                         value(false))),
              R"(\1[REDACTED])"},
      // The response of a Digest authorization.
      Pattern{RE2(spaced(R"((?i)(\bdigest[{0}][^\r\n]*?\bresponse[{0}]*=[{0}]*))" + value(false))),
              R"(\1[REDACTED])"},
  };
  return compiled;
}

// The log file's descriptor, or -1. Never closed: any thread may log until
// the process ends.
std::atomic<int> FILE_FD{-1};

// `text` whole to `fd`, going on after a short write; a failing descriptor
// loses the line.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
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

// `text` with the JSON escapes of letters, digits, "_" and "-" ("\u0074oken")
// written as the characters they stand for, so that an escaped key name is
// still a key name to the patterns.
std::string unescape_word_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.substr(i, 4) == "\\u00" && i + 6 <= text.size()) {
      unsigned code = 0;
      const auto [end, error] = std::from_chars(text.data() + i + 4, text.data() + i + 6, code, 16);
      const char c = static_cast<char>(code);
      if (error == std::errc() && end == text.data() + i + 6 &&
          (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-')) {
        out.push_back(c);
        i += 5;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

std::string redact_secrets(std::string_view text, const std::vector<std::string>& tokens) {
  std::string out = unescape_word_characters(text);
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

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    // U+0080..U+009F, the C1 controls (C2 80..C2 9F): some terminals act on
    // them as they act on ESC sequences.
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out.append(fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1])));
      ++i;
    } else if ((byte >= 0x20 && byte != 0x7f) || c == '\t') {
      out.push_back(c);
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else {
      out.append(fmt::format("\\x{:02x}", byte));
    }
  }
  return out;
}

void line(std::string_view text) {
  std::string out = escape_controls(redact_secrets(text));
  out.push_back('\n');
  // One write keeps lines from several threads whole.
  write_all(STDERR_FILENO, out);
  if (const int fd = FILE_FD.load(); fd >= 0) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    write_all(fd, fmt::format("[{}] {}", ms, out));
  }
}

Status open_file(const std::filesystem::path& path, std::size_t max_bytes) {
  namespace fs = std::filesystem;
  // The folders made here, and the log folder itself, are the user's alone.
  const fs::path folder = path.parent_path();
  std::vector<fs::path> missing;
  for (fs::path at = folder; !at.empty() && ::access(at.c_str(), F_OK) != 0; at = at.parent_path()) {
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
      return failf("the log folder {} cannot be made: {}", folder.string(), std::strerror(errno));
  }
  struct stat made {};
  if (::stat(folder.c_str(), &made) != 0 || !S_ISDIR(made.st_mode))
    return failf("the log folder {} cannot be made: {}", folder.string(), "Not a directory");
  if ((made.st_mode & 077) != 0) ::chmod(folder.c_str(), made.st_mode & 0700);
  struct stat entry {};
  if (::stat(path.c_str(), &entry) == 0 && static_cast<std::size_t>(entry.st_size) > max_bytes) {
    const fs::path older = path.string() + ".1";
    if (::rename(path.c_str(), older.c_str()) != 0)
      return failf("the log file {} cannot be moved aside: {}", path.string(), std::strerror(errno));
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return failf("the log file {} cannot be opened: {}", path.string(), std::strerror(errno));
  // An earlier file stays open: another thread may be writing to it.
  FILE_FD.store(fd);
  return {};
}

}  // namespace logging
