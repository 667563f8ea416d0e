/*
 * Checks two text conversions: a SecurityPolicy written out as a header value, and a version
 * string parsed into its parts or refused with a stated cause.
 */
#include "framework/context.h"

#include <gtest/gtest.h>

namespace {

TEST(SecurityPolicy, SendsDirectivesInOrderWithExtraScriptSources) {
  const framework::SecurityPolicy policy{
      {{"default-src", {"'self'"}}, {"script-src", {"'self'"}}, {"img-src", {}}}};
  // A directive without sources is written as its bare name, with no trailing space.
  EXPECT_EQ(policy.header(), "default-src 'self'; script-src 'self'; img-src");
  const std::string_view extra[] = {"'sha256-a'", "'sha256-b'"};
  // Extra sources follow script-src's own and leave the other directives alone.
  EXPECT_EQ(policy.header(extra), "default-src 'self'; script-src 'self' 'sha256-a' 'sha256-b'; img-src");
}

TEST(SemanticVersion, ParsesReleasesAndRefusesMalformedTexts) {
  EXPECT_EQ(framework::parse_semantic_version("1.2.3-beta.1+build.5"),
            (framework::SemanticVersion{1, 2, 3, "beta.1", "build.5"}));
  const struct {
    const char* text;
    const char* cause;
  } invalid[] = {
      {"0.10", "expected three numbers separated by dots"}, {"1.2.3.4", "version number is not a number"},
      {"01.0.0", "version number with a leading zero"},     {"1..0", "empty version number"},
      {"1.0.x", "version number is not a number"},          {"1.0.0-", "empty pre-release"},
      {"", "expected three numbers separated by dots"},
  };
  for (const auto& c : invalid) {
    const auto parsed = framework::parse_semantic_version(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), fmt::format("invalid version `{}`: {}", c.text, c.cause));
  }
}

}  // namespace
