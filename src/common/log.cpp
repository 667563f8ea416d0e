#include "common/log.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>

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
std::string spaced(fmt::format_string<const std::string_view&> pattern) {
  return fmt::format(pattern, kSpace);
}

// Compiled once for the process; RE2 matches in linear time, so a line of
// megabytes can neither stall nor exhaust the stack. Never destroyed: detached
// reader threads may still log while the process exits.
const std::array<Pattern, 3>& patterns() {
  static const auto& compiled = *new std::array<Pattern, 3>{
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

}  // namespace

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

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 0x20 && byte != 0x7f) || c == '\t') {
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
  // One write keeps lines from several threads whole; a short write goes on
  // from where it stopped, and a failing standard error loses the line.
  std::string_view rest = out;
  while (!rest.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace logging
