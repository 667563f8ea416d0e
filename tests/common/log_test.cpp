#include "common/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "support/temp_dir.h"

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

TEST(LogRedaction, CatchesSecretNamesInEveryShapeLogsCarry) {
  const std::pair<std::string, std::string> cases[] = {
      // Key styles: camelCase, snake_case, kebab-case, any letter case.
      {R"({"accessToken":"a1","x":1})", R"({"accessToken":[REDACTED],"x":1})"},
      {"access_token=a1 refresh_token=r1 id_token=i1",
       "access_token=[REDACTED] refresh_token=[REDACTED] id_token=[REDACTED]"},
      {"X-Auth-Token: t1", "X-Auth-Token: [REDACTED]"},
      {"password=hunter2 user=me", "password=[REDACTED] user=me"},
      {R"({"client_secret":"c1","apiKey":"k1","db-passwd":'p1'})",
       R"({"client_secret":[REDACTED],"apiKey":[REDACTED],"db-passwd":[REDACTED]})"},
      // JSON inside a JSON string, at any escaping depth.
      {R"({"body":"{\"sessionToken\":\"s1\"}"})", R"({"body":"{\"sessionToken\":[REDACTED]}"})"},
      {R"("{\\\"id_token\\\":\\\"s2\\\"}")", R"("{\\\"id_token\\\":[REDACTED]}")"},
      // The key, or Bearer, on one line and its value on the next.
      {"\"refreshToken\":\n  \"r2\"", "\"refreshToken\":\n  [REDACTED]"},
      {"Authorization: Bearer\nabc.def", "Authorization: Bearer [REDACTED]"},
      // Header forms.
      {"Authorization: Basic dXNlcjpwYXNz", "Authorization: Basic [REDACTED]"},
      {"authorization: Token t-3 rest", "authorization: Token [REDACTED] rest"},
      {"Cookie: sid=abc; theme=dark", "Cookie: [REDACTED]"},
      {"Set-Cookie: sid=abc; HttpOnly\nnext", "Set-Cookie: [REDACTED]\nnext"},
      // Query parameters.
      {"GET https://h/p?access_token=q1&page=2 200", "GET https://h/p?access_token=[REDACTED]&page=2 200"},
      {"https://s3/x?X-Amz-Signature=ab12&k=v", "https://s3/x?X-Amz-Signature=[REDACTED]&k=v"},
      // Plural keys and array values; a count under a plural name is no secret.
      {R"({"apiKeys":["k1","k2"],"n":1})", R"({"apiKeys":[REDACTED],"n":1})"},
      {"tokens=t1,t2 secrets: s1", "tokens=[REDACTED],t2 secrets: [REDACTED]"},
      // Short query keys that sign or authorise a request.
      {"https://h/a?sig=s1&key=k2&monkey=3", "https://h/a?sig=[REDACTED]&key=[REDACTED]&monkey=3"},
      // User info in a URL.
      {"fetch https://me:pw1@h/p and ftp://tok@h", "fetch https://[REDACTED]@h/p and ftp://[REDACTED]@h"},
      // A URL percent-encoded inside another.
      {"https://h/cb?next=https%3A%2F%2Fs%2Fp%3Faccess_token%3Dq1%26a%3Db",
       "https://h/cb?next=https%3A%2F%2Fs%2Fp%3Faccess_token%3D[REDACTED]"},
      // JSON web tokens and PEM blocks, wherever they stand.
      {"jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl end", "jwt [REDACTED] end"},
      {"k=-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY----- after", "k=[REDACTED] after"},
      {"-----BEGIN RSA PRIVATE KEY-----\nMIIE cut", "[REDACTED]"},
      // What names no secret stays.
      {"tokens: 5, max_tokens=9, tokenCount=3", "tokens: 5, max_tokens=9, tokenCount=3"},
      {"token usage was high; password reset page", "token usage was high; password reset page"},
      {R"({"authorizationUrl":"https://h/a"})", R"({"authorizationUrl":"https://h/a"})"},
  };
  for (const auto& [input, expected] : cases)
    EXPECT_EQ(logging::redact_secrets(input), expected) << input;
  // Redacting twice changes nothing more.
  for (const auto& [input, expected] : cases)
    EXPECT_EQ(logging::redact_secrets(expected), expected) << expected;
}

// Names and forms secrets travel under besides the usual keys: credentials,
// access keys, short passwords and one-time codes, OAuth codes in callback
// queries, session headers and cookies, JSON-escaped key names, bearer
// credentials percent-encoded in a URL, Digest responses and the prefixes of
// well-known tokens. Status and error codes stay.
TEST(LogRedaction, CatchesTheLessCommonNamesAndForms) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"credentials": "cred-secret-1"})", R"({"credentials": [REDACTED]})"},
      {R"({"credential":"c1","n":1})", R"({"credential":[REDACTED],"n":1})"},
      {"corvi://auth/callback?code=OAUTHCODE123&state=s", "corvi://auth/callback?code=[REDACTED]&state=s"},
      {"https://h/cb?next=%2Fa%3Fcode%3DNESTED", "https://h/cb?next=%2Fa%3Fcode%3D[REDACTED]"},
      {"x-session-id: SESSIONSECRET", "x-session-id: [REDACTED]"},
      {R"({"\u0074oken": "UNICODEESC"})", R"({"token": [REDACTED]})"},
      {"AWS_SECRET_ACCESS_KEY=wJalrSECRET next", "AWS_SECRET_ACCESS_KEY=[REDACTED] next"},
      {"access_key: AKIA5", "access_key: [REDACTED]"},
      {"session=SESSCOOKIE7; Path=/", "session=[REDACTED]; Path=/"},
      {"refresh=RT6 rest", "refresh=[REDACTED] rest"},
      {"https://h/p?authorization%3A%20Bearer%20PCTBEARER&x=1",
       "https://h/p?authorization%3A%20Bearer%20[REDACTED]&x=1"},
      {R"(Authorization: Digest username="u", response="DIGESTSECRET")",
       R"(Authorization: Digest [REDACTED]"u", response=[REDACTED])"},
      {R"({"pwd":"p1","otp":"123456"})", R"({"pwd":[REDACTED],"otp":[REDACTED]})"},
      {"gh ghp_0123456789abcdefABCDEF and xoxb-1234-5678-abcdEFGH", "gh [REDACTED] and [REDACTED]"},
      {"stripe sk_live_0123456789abcdef id AKIAIOSFODNN7EXAMPLE", "stripe [REDACTED] id [REDACTED]"},
      // No secret here.
      {R"({"error":{"code":"INVALID_PATH"},"statusCode":500,"exitCode=1"})",
       R"({"error":{"code":"INVALID_PATH"},"statusCode":500,"exitCode=1"})"},
      {R"({"sessionId":"conv-1","\u0041":1})", R"({"sessionId":"conv-1","A":1})"},
  };
  for (const auto& [input, expected] : cases)
    EXPECT_EQ(logging::redact_secrets(input), expected) << input;
  for (const auto& [input, expected] : cases)
    EXPECT_EQ(logging::redact_secrets(expected), expected) << expected;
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
  EXPECT_EQ(logging::escape_controls("a\tb\nc\r\x1b[31m\x7f"), "a\tb\\nc\\r\\x1b[31m\\x7f");
  // C1 controls (CSI among them) are escaped; other characters stay.
  EXPECT_EQ(logging::escape_controls("\u009b31m\u0085 caf\u00e9"), "\\u009b31m\\u0085 caf\u00e9");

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
  const ssize_t got = ::read(reader.get(), buffer, sizeof buffer);
  ASSERT_GT(got, 0);
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(got)),
            "Corvi: sent Bearer [REDACTED] to\\nforged: line\n");
}

TEST(LogFile, KeepsEveryLineRedactedAndTimedFromTheStartOn) {
  test_support::TempDir dir;
  const std::filesystem::path path = dir / "state" / "logs" / "corvi.log";
  // An earlier run's file past the bound is moved aside; one within it is kept.
  ASSERT_TRUE(logging::open_file(path, 16));
  logging::line("first run");
  ASSERT_TRUE(logging::open_file(path, 16));
  logging::linef("Corvi: sent {} to\n{}", "Bearer abc.def", "forged: line");

  const std::string older = test_support::read_file(path.string() + ".1");
  EXPECT_EQ(older.substr(older.find(']')), "] first run\n");
  const std::string kept = test_support::read_file(path);
  EXPECT_TRUE(kept.starts_with("[")) << kept;
  EXPECT_EQ(kept.substr(kept.find(']')), "] Corvi: sent Bearer [REDACTED] to\\nforged: line\n");
  struct stat entry {};
  ASSERT_EQ(::stat(path.c_str(), &entry), 0);
  EXPECT_EQ(entry.st_mode & 0777, 0600U);
  // The folders it made are private too, and so is a log folder found open.
  for (const std::filesystem::path& folder : {dir / "state", dir / "state" / "logs"}) {
    ASSERT_EQ(::stat(folder.c_str(), &entry), 0);
    EXPECT_EQ(entry.st_mode & 0777, 0700U) << folder;
  }
  ::chmod((dir / "state" / "logs").c_str(), 0755);
  ASSERT_TRUE(logging::open_file(path, 16));
  ASSERT_EQ(::stat((dir / "state" / "logs").c_str(), &entry), 0);
  EXPECT_EQ(entry.st_mode & 0777, 0700U);

  // A folder that cannot be made is reported, and lines still reach standard error.
  test_support::write_file(dir / "file", "x");
  EXPECT_FALSE(logging::open_file(dir / "file" / "corvi.log"));
}

}  // namespace
