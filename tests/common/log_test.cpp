/*
 * Checks that secrets become [REDACTED] in log text and that one message stays one line on
 * standard error. The redaction table calls redact_secrets with known tokens and with none, when
 * only patterns apply; the last test sends a message through linef and reads what reached the
 * descriptor.
 */
#include "common/log.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "common/unique_fd.h"

namespace {

TEST(LogRedaction, ReplacesTokensKeysAndBearerCredentials) {
  struct Case {
    std::vector<std::string> tokens;
    std::string input;
    std::string expected;
  };
  // A known token must be found both raw and in its JSON-escaped form. Of two overlapping tokens
  // the longer wins, or "abcdef" would leave "def" behind, and an empty token must not match
  // between characters. The last row keeps words that merely contain "sk-" or end in "bearer".
  const Case cases[] = {
      {{R"(to"k\en)"},
       R"(plain to"k\en and json {"t":"to\"k\\en"})",
       R"(plain [REDACTED] and json {"t":"[REDACTED]"})"},
      {{"abc", "abcdef"}, "abcdef then abc", "[REDACTED] then [REDACTED]"},
      {{"", "abc"}, "abc", "[REDACTED]"},
      {{}, R"({"sessionToken":"v\"1","next":2})", R"({"sessionToken":[REDACTED],"next":2})"},
      {{}, "SessionToken = 'a b' tail", "SessionToken = [REDACTED] tail"},
      {{}, "anthropic_auth_token=xyz123 rest", "anthropic_auth_token=[REDACTED] rest"},
      {{},
       R"({"authorizationToken":"a.b.c","refreshToken":'r1'})",
       R"({"authorizationToken":[REDACTED],"refreshToken":[REDACTED]})"},
      {{}, "X-Api-Key: k-1;next", "X-Api-Key: [REDACTED];next"},
      {{}, "Authorization: bearer  tok.en\",", "Authorization: Bearer [REDACTED]\","},
      {{}, "key sk-ABC_12-x and SK-z9", "key [REDACTED] and [REDACTED]"},
      {{}, "Bearer\u00a0abc\u2003rest", "Bearer [REDACTED]\u2003rest"},
      {{}, "task-abc ask-me bearer", "task-abc ask-me bearer"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(logging::redact_secrets(c.input, c.tokens), c.expected) << c.input;
}

TEST(LogRedaction, StaysLinearOnAHugeLine) {
  // A megabyte of key prefixes and open quotes would send a backtracking
  // engine into a deep search; here it is one pass, and the secret after it
  // is still found.
  std::string line;
  for (int i = 0; i < 65'536; ++i)
    line += "sessionToken:\"\\";
  line += " Bearer tail-secret";
  const std::string redacted = logging::redact_secrets(line, {});
  EXPECT_TRUE(redacted.ends_with(" Bearer [REDACTED]"));
  EXPECT_EQ(redacted.find("tail-secret"), std::string::npos);
}

TEST(LogLine, RedactsAndEscapesOneLineOnStandardError) {
  // Tab is kept while other control characters are escaped.
  EXPECT_EQ(logging::escape_controls("a\tb\nc\r\x1b[31m\x7f"), "a\tb\\nc\\r\\x1b[31m\\x7f");

  // Standard error is swapped for a pipe while one line is written.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const UniqueFd reader(ends[0]);
  const UniqueFd saved(::dup(STDERR_FILENO));
  ASSERT_EQ(::dup2(ends[1], STDERR_FILENO), STDERR_FILENO);
  ::close(ends[1]);
  logging::linef("Corvi: sent {} to\n{}", "Bearer abc.def", "forged: line");
  ::dup2(saved.get(), STDERR_FILENO);
  char buffer[256];
  // Restoring standard error closed the pipe's last write end, so if nothing was written this read
  // returns 0 instead of blocking.
  const ssize_t got = ::read(reader.get(), buffer, sizeof buffer);
  ASSERT_GT(got, 0);
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(got)),
            "Corvi: sent Bearer [REDACTED] to\\nforged: line\n");
}

}  // namespace
