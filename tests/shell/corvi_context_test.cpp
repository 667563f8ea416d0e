/*
 * Generates the application's context once and checks that its parts agree: the version with the
 * build configuration, the windows with the permissions, and the script hashes with the security
 * policy header.
 */
#include "shell/corvi_context.h"

#include <gtest/gtest.h>

#include <string_view>

#include "common/build_config.h"

namespace {

TEST(CorviContext, ItsWindowsMayCallTheAppAndItsPagesRunUnderThePolicy) {
  auto context = corvi_context::generate();
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->package.semantic_version, framework::parse_semantic_version(build_config::kVersion));

  // Every window created at start-up is one the permissions grant commands to.
  ASSERT_FALSE(context->windows.empty());
  // The assertion above keeps this loop from passing merely because there are no windows.
  for (const framework::WindowConfig& window : context->windows)
    EXPECT_TRUE(context->permissions.check("get_app_status", window.label, true)) << window.label;

  // The table's two script hashes join script-src on every HTML document.
  const auto hashes = context->assets.script_hashes();
  ASSERT_EQ(hashes.size(), 2u);
  for (std::string_view hash : hashes) {
    // The quotes take 2 characters, `sha256-` takes 7 and the Base64 of a 32-byte digest takes 44,
    // which makes 53.
    EXPECT_EQ(hash.size(), 53u);
    EXPECT_TRUE(hash.starts_with("'sha256-") && hash.ends_with("'")) << hash;
  }
  // The whole header is compared, so any added, dropped or reordered directive fails; the hashes
  // must follow 'self' in script-src in the order `script_hashes` returns them.
  EXPECT_EQ(context->security_policy.header(hashes),
            fmt::format(
                "base-uri 'self'; connect-src ipc: http://ipc.localhost; default-src 'self' customprotocol: "
                "asset:; font-src 'self' data:; img-src 'self' asset: http://asset.localhost blob: data: "
                "https:; object-src 'none'; script-src 'self' {} {}; style-src 'self' 'unsafe-inline'",
                hashes[0], hashes[1]));
}

}  // namespace
