/*
 * Exercises the route from a request path to a response: serve_asset normalises the path, looks it
 * up in an AssetTable, falls back to the boot page on a miss and adds the policy header to
 * documents. The table comes from fixture_assets(), while expected bytes are read from files under
 * CORVI_FIXTURE_DIST, so both must hold the same content. The table's own lookup is tested apart,
 * because it is stricter than the service built on it.
 */
#include "framework/assets.h"

#include <gtest/gtest.h>

#include "framework/context.h"
#include "support/temp_dir.h"

namespace framework_test {
framework::AssetTable fixture_assets();
}

namespace {

using framework::serve_asset;

// The script-src directive gives the script hashes a place to go; default-src shows that other
// directives stay unchanged.
const framework::SecurityPolicy kPolicy{{{"default-src", {"'self'"}}, {"script-src", {"'self'"}}}};

// `relative` must not start with a slash: joining an absolute path would discard the fixture
// directory.
std::string fixture(std::string_view relative) {
  return test_support::read_file(std::filesystem::path(CORVI_FIXTURE_DIST) / relative);
}

TEST(AssetService, ServesTheEntryThePathNamesOrTheBootPage) {
  const auto table = framework_test::fixture_assets();
  const struct {
    const char* request;
    const char* key;
    const char* mime_type;
    // True only when no entry matches and the boot page stands in. "/" yields the same page but is
    // not a miss.
    bool logs_fallback;
  } cases[] = {
      {"", "/index.html", "text/html", false},
      {"/", "/index.html", "text/html", false},
      {"/index.html", "/index.html", "text/html", false},
      {"/assets/style-T3st0002.css", "/assets/style-T3st0002.css", "text/css", false},
      {"/assets/style-T3st0002.css/", "/assets/style-T3st0002.css", "text/css", false},
      {"/assets/app-T3st0001.js", "/assets/app-T3st0001.js", "text/javascript", false},
      {"/fonts/README%2Emd", "/fonts/README.md", "text/markdown", false},
      {"/guide", "/guide.html", "text/html", false},
      {"/docs", "/docs/index.html", "text/html", false},
      {"/docs/", "/docs/index.html", "text/html", false},
      {"/workspace/conversation/42", "/index.html", "text/html", true},
      {"/assets/missing.js", "/index.html", "text/html", true},
      {"/assets/probe.svg", "/assets/probe.svg", "image/svg+xml", false},
      {"/docs/legacy.htm", "/docs/legacy.htm", "text/html", false},
  };
  for (const auto& c : cases) {
    // A fresh log for each case keeps one case's fallback line from satisfying another.
    std::vector<std::string> logged;
    auto response =
        serve_asset(table, kPolicy, c.request, [&](std::string_view line) { logged.emplace_back(line); });
    ASSERT_TRUE(response) << c.request << ": " << response.error();
    EXPECT_EQ(response->key, c.key) << c.request;
    // Keys start with a slash, so "/docs/index.html" is read from "docs/index.html".
    EXPECT_EQ(response->bytes, fixture(std::string(c.key).substr(1))) << c.request;
    EXPECT_EQ(response->mime_type, c.mime_type) << c.request;
    // Whatever a web view runs as a document carries the policy.
    const std::string_view type = c.mime_type;
    EXPECT_EQ(response->content_security_policy.has_value(), type == "text/html" || type == "image/svg+xml")
        << c.request;
    if (c.logs_fallback) {
      // The log names the path without its leading slash, as in "assets/missing.js".
      std::string path = std::string(c.request).substr(1);
      EXPECT_EQ(logged, std::vector<std::string>{"Asset `" + path + "` not found; fallback to index.html"});
    } else {
      EXPECT_TRUE(logged.empty()) << c.request;
    }
  }
}

TEST(AssetService, HtmlCarriesThePolicyWithTheTableAndDocumentScriptHashes) {
  const auto table = framework_test::fixture_assets();
  ASSERT_EQ(table.script_hashes().size(), 2u);
  // Headers are compared as whole strings, so the hashes must appear in table order with single
  // spaces.
  const std::string shared = fmt::format("{} {}", table.script_hashes()[0], table.script_hashes()[1]);

  auto index = serve_asset(table, kPolicy, "/", nullptr);
  ASSERT_TRUE(index);
  EXPECT_EQ(index->content_security_policy, "default-src 'self'; script-src 'self' " + shared);
  // With no hashes of its own, the boot page's header ends after the shared ones.
  EXPECT_TRUE(table.document_script_hashes("/index.html").empty());

  // guide.html has one inline script, admitted by its own hash.
  auto guide = serve_asset(table, kPolicy, "/guide.html", nullptr);
  ASSERT_TRUE(guide);
  // Exactly one hash must exist before element 0 is read below.
  ASSERT_EQ(table.document_script_hashes("/guide.html").size(), 1u);
  EXPECT_EQ(guide->content_security_policy, fmt::format("default-src 'self'; script-src 'self' {} {}", shared,
                                                        table.document_script_hashes("/guide.html")[0]));
}

TEST(AssetService, LogsCraftedPathsEscapedAndFailsWithoutABootPageOrOnADamagedStream) {
  const auto table = framework_test::fixture_assets();
  std::vector<std::string> logged;
  // "%0A" decodes to a newline, which must be logged as the text "\x0a" so that one request cannot
  // write a second log line. Backticks pass through unchanged, and the request itself still
  // succeeds through the fallback.
  ASSERT_TRUE(serve_asset(table, kPolicy, "/a%0AAsset `x` not found",
                          [&](std::string_view l) { logged.emplace_back(l); }));
  EXPECT_EQ(logged,
            std::vector<std::string>{"Asset `a\\x0aAsset `x` not found` not found; fallback to index.html"});

  // The fixture's entries sorted by path end with "/index.html".
  const auto entries = table.entries();
  // The next line drops the last entry, so this must be the boot page or the wrong asset would go
  // missing.
  ASSERT_EQ(entries.back().path, "/index.html");
  const framework::AssetTable without_index(entries.first(entries.size() - 1), {}, {});
  // When the fallback is absent too, the error names the requested path, not the boot page.
  auto missing = serve_asset(without_index, kPolicy, "/nothing", nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "asset not found: nothing");

  // The entry is found but its bytes are no Brotli stream, so the failure comes from decompression
  // rather than lookup.
  static const framework::AssetEntry damaged[] = {{"/index.html", "not brotli", 10}};
  const framework::AssetTable broken(damaged, {}, {});
  EXPECT_EQ(serve_asset(broken, kPolicy, "/", nullptr).error(),
            "failed to decompress asset `/index.html`: the embedded stream is damaged");
}

TEST(AssetTable, LooksUpByExactPathOnly) {
  const auto table = framework_test::fixture_assets();
  EXPECT_NE(table.find("/index.html"), nullptr);
  // Normalising is the service's work: a trailing slash is accepted by serve_asset but misses
  // here.
  for (const char* path : {"index.html", "/index.html/", "/INDEX.html", "/assets", ""}) {
    EXPECT_EQ(table.find(path), nullptr) << path;
    // An absent path is a successful result holding nullopt; the outer level is kept for failures,
    // hence the double dereference below.
    EXPECT_EQ(*table.get(path), std::nullopt) << path;
  }
  EXPECT_EQ(**table.get("/fonts/README.md"), fixture("fonts/README.md"));
}

TEST(AssetService, DecodesPercentEscapesAndNamesContentTypes) {
  // Hex digits of either case decode, while the non-hex "%zz" and the cut-off "%4" stay as
  // written.
  EXPECT_EQ(framework::percent_decode("a%20b%2fc%2E%zz%4"), "a b/c.%zz%4");
  EXPECT_EQ(framework::mime_type_of("/fonts/geist.WOFF2"), "font/woff2");
  EXPECT_EQ(framework::mime_type_of("/assets/icon.svg"), "image/svg+xml");
  EXPECT_EQ(framework::mime_type_of("/licenses/LICENSE"), "application/octet-stream");
  // The dot belongs to a directory, so the file counts as having no extension.
  EXPECT_EQ(framework::mime_type_of("/a.dir/file"), "application/octet-stream");
}

}  // namespace
