#include "framework/context.h"

#include <gtest/gtest.h>

namespace {

TEST(Context, DescribesTheApplicationItsMainWindowAndItsPolicy) {
  auto context = framework::generate_context();
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->package.product_name, "Corvi");
  EXPECT_EQ(context->package.version, "0.10.0");
  EXPECT_EQ(context->package.semantic_version, (framework::SemanticVersion{0, 10, 0, "", ""}));
  EXPECT_EQ(context->package.description, "Corvi After Effects Agent desktop shell");
  EXPECT_EQ(context->package.executable_name, "corvi-desktop");
  EXPECT_EQ(context->deep_link.schemes, std::vector<std::string>{"corvi"});
  EXPECT_EQ(context->build.frontend_dist, "../dist");

  ASSERT_EQ(context->windows.size(), 1u);
  const framework::WindowConfig& main = context->windows.front();
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.title, "Corvi");
  EXPECT_EQ(main.inner_size, (framework::Size{1280, 860}));
  EXPECT_EQ(main.min_inner_size, (framework::Size{980, 680}));
  EXPECT_FALSE(main.decorations);
  EXPECT_TRUE(main.transparent);
  EXPECT_TRUE(main.resizable && main.visible && main.focus && main.shadow && main.drag_drop);
  EXPECT_FALSE(main.center || main.always_on_top);

  // The table's two script hashes join script-src on every HTML document.
  const auto hashes = context->assets.script_hashes();
  ASSERT_EQ(hashes.size(), 2u);
  for (std::string_view hash : hashes) {
    EXPECT_EQ(hash.size(), 53u);
    EXPECT_TRUE(hash.starts_with("'sha256-") && hash.ends_with("'")) << hash;
  }
  EXPECT_EQ(context->security_policy.header(hashes),
            fmt::format(
                "base-uri 'self'; connect-src ipc: http://ipc.localhost; default-src 'self' customprotocol: "
                "asset:; font-src 'self' data:; img-src 'self' asset: http://asset.localhost blob: data: "
                "https:; object-src 'none'; script-src 'self' {} {}; style-src 'self' 'unsafe-inline'",
                hashes[0], hashes[1]));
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
