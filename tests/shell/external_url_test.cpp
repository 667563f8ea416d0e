/*
 * Checks the path of an external link from raw text to the program that opens it. `validated`
 * trims, parses and normalises the text or names the reason for refusal; `open_external_url` hands
 * the result to the opener and turns to a fallback program only if that fails. `FakeOpener` gives
 * a preset answer and records what it was asked to open, while shell scripts play the fallback.
 */
#include "shell/external_url.h"

#include <gtest/gtest.h>

#include <mutex>

#include "shell/stand_in.h"

namespace external_url {
namespace {

TEST(ExternalUrl, AcceptsOnlyAbsoluteWebUrlsAndNormalisesThem) {
  // Blanks are trimmed at the ends only, including the Unicode spaces U+3000 and U+00A0. Inside
  // the text, a tab, newline or other control character refuses the URL, although the usual URL
  // parsing rules would silently drop tabs and newlines. Normalising lowers the case of scheme and
  // host, drops the default port 80 and resolves `a/../b` to `b`, but keeps the case of path and
  // query.
  const struct {
    const char* url;
    const char* expected;  // the text handed to the opener, or the error
    bool ok;
  } cases[] = {
      {"  https://Example.com  ", "https://example.com/", true},
      {"HTTPS://EXAMPLE.COM/Path?Q", "https://example.com/Path?Q", true},
      {"http://example.com:80/a/../b", "http://example.com/b", true},
      {"\u3000https://example.com/x\u00a0", "https://example.com/x", true},
      {"", "external URL is empty or invalid", false},
      {" \t\n ", "external URL is empty or invalid", false},
      {"https://exa\tmple.com/", "external URL is empty or invalid", false},
      {"https://example.com/a\nb", "external URL is empty or invalid", false},
      {"https://example.com/a\u0085b", "external URL is empty or invalid", false},
      {"https://example.com/a\u0090", "external URL is empty or invalid", false},
      {"https://example.com/\x7f", "external URL is empty or invalid", false},
      {"example.com", "external URL is empty or invalid", false},
      {"https://exa mple.com/", "external URL is empty or invalid", false},
      {"mailto:someone@example.com", "external URL must use http or https", false},
      {"file:///etc/passwd", "external URL must use http or https", false},
      {"javascript:alert(1)", "external URL must use http or https", false},
      {"corvi://quick-corvi", "external URL must use http or https", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto target = validated(c.url);
    ASSERT_EQ(target.has_value(), c.ok);
    // One column serves both outcomes: the normalised URL if the row is accepted, the error text
    // if not.
    EXPECT_EQ(c.ok ? *target : target.error(), c.expected);
  }
}

class FakeOpener : public framework::Opener {
 public:
  explicit FakeOpener(Status answer) : answer_(std::move(answer)) {}
  Status open_url(std::string_view url) override {
    // The lock lets `open_url` and `opened` be called from different threads; `opened` returns a
    // copy, so its caller reads without the lock.
    std::lock_guard lock(mutex_);
    opened_.emplace_back(url);
    return answer_;
  }
  Status reveal_item_in_dir(const std::filesystem::path&) override { return fail("not used"); }
  std::vector<std::string> opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }

 private:
  Status answer_;
  std::mutex mutex_;
  std::vector<std::string> opened_;
};

TEST(ExternalUrl, OpensWithTheOpenerThenFallsBackToTheSystemProgram) {
  test_support::TempDir dir;
  const auto record = dir / "fallback-args";
  // The four outcomes differ in the error too: a fallback that runs but exits with 4 leaves only
  // the opener's error, while one that cannot be started adds its own reason. `fallback_ran`
  // refers to the record file, which only the second row's script writes.
  const struct {
    const char* name;
    Status opener;
    std::string fallback;
    std::optional<std::string> error;
    bool fallback_ran;
  } cases[] = {
      {"opener works", {}, test_support::stand_in_tool(dir, "unused", "exit 3"), std::nullopt, false},
      {"fallback works", fail("no handler"),
       test_support::stand_in_tool(dir, "works", "echo \"$@\" > '" + record.string() + "'"), std::nullopt,
       true},
      {"fallback fails", fail("no handler"), test_support::stand_in_tool(dir, "fails", "exit 4"),
       "failed to open external URL: no handler", false},
      {"fallback missing", fail("no handler"), (dir / "missing").string(),
       "failed to open external URL: no handler; fallback failed: failed to start " +
           (dir / "missing").string() + ": No such file or directory",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the file written by the second row would still be there for the rows after it
    // and count as a fallback that ran.
    std::filesystem::remove(record);
    FakeOpener opener(c.opener);
    const auto answer = open_external_url(opener, " https://Example.com ", {.fallback_opener = c.fallback});
    // In every row the opener is asked first, exactly once, and gets the trimmed and normalised
    // URL.
    EXPECT_EQ(opener.opened(), std::vector<std::string>{"https://example.com/"});
    if (c.error) {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error(), *c.error);
    } else {
      ASSERT_TRUE(answer.has_value()) << answer.error();
      EXPECT_EQ(answer->dump(), R"({"ok":true})");
    }
    EXPECT_EQ(std::filesystem::exists(record), c.fallback_ran);
    if (c.fallback_ran) {
      // `echo "$@"` prints the arguments joined by spaces and adds a newline, so this exact text
      // shows that the URL was passed with no options around it.
      EXPECT_EQ(test_support::read_file(record), "https://example.com/\n");
    }
  }
}

// Validation comes first: a refused URL gives the validation error and leaves the opener's record
// empty.
TEST(ExternalUrl, InvalidUrlsNeverReachTheOpener) {
  FakeOpener opener({});
  EXPECT_EQ(open_external_url(opener, "file:///etc/passwd").error(), "external URL must use http or https");
  EXPECT_TRUE(opener.opened().empty());
}

}  // namespace
}  // namespace external_url
