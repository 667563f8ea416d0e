#include "common/web_url.h"

#include <gtest/gtest.h>

namespace web_url {
namespace {

TEST(WebUrl, SerialisesAsBrowsersDo) {
  const struct {
    const char* input;
    const char* href;
  } cases[] = {
      // Scheme and domain are lower-cased, a bare authority gets its "/".
      {"HTTPS://Example.COM", "https://example.com/"},
      {" \t https://example.com/x \n", "https://example.com/x"},
      {"http://exa\tmple.com/a\nb", "http://example.com/ab"},
      {"http://ex%41mple.com/", "http://example.com/"},
      // Default ports go, others stay.
      {"http://example.com:80/", "http://example.com/"},
      {"https://example.com:443", "https://example.com/"},
      {"https://example.com:8443", "https://example.com:8443/"},
      {"http://example.com:/", "http://example.com/"},
      // Dot segments, in plain and encoded forms.
      {"https://example.com/a/./b/../c?x=1#f", "https://example.com/a/c?x=1#f"},
      {"http://example.com/a/%2e%2E/b", "http://example.com/b"},
      {"http://example.com/a/..", "http://example.com/"},
      // Percent-encoding per component.
      {"http://example.com/a b{}", "http://example.com/a%20b%7B%7D"},
      {"http://example.com/?q=a b'c\"", "http://example.com/?q=a%20b%27c%22"},
      {"http://example.com/#a b`", "http://example.com/#a%20b%60"},
      {"http://example.com/\u00e9", "http://example.com/%C3%A9"},
      {"http://user:pa ss@host/", "http://user:pa%20ss@host/"},
      {"http://a@b@c/", "http://a%40b@c/"},
      // Backslashes and missing slashes of special schemes.
      {"http:\\\\example.com\\path", "http://example.com/path"},
      {"http:example.com", "http://example.com/"},
      {"https:///example.com", "https://example.com/"},
      // Hosts: IPv4 forms, IPv6 compression, international names.
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://192.168.257/", "http://192.168.1.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://[0:0:0:0:0:0:0:1]:3000/x", "http://[::1]:3000/x"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
      {"https://b\u00fccher.de/", "https://xn--bcher-kva.de/"},
      {"https://fa\u00df.ExAmPlE/", "https://xn--fa-hia.example/"},
      {"http://www.foo\u3002bar.com", "http://www.foo.bar.com/"},
      // Other schemes keep their host's case and their opaque paths.
      {"mailto:Someone@Example.com", "mailto:Someone@Example.com"},
      {"javascript:alert(1)", "javascript:alert(1)"},
      {"corvi://quick-corvi", "corvi://quick-corvi"},
      {"CORVI://Quick-Corvi/x", "corvi://Quick-Corvi/x"},
      {"corvi:///quick-corvi/", "corvi:///quick-corvi/"},
      {"corvi:quick-corvi", "corvi:quick-corvi"},
      {"non-spec:/.//p", "non-spec:/.//p"},
      // File URLs.
      {"file:///etc/passwd", "file:///etc/passwd"},
      {"file://localhost/x", "file:///x"},
      {"file:c:\\foo", "file:///c:/foo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto url = parse(c.input);
    ASSERT_TRUE(url.has_value()) << url.error();
    EXPECT_EQ(url->href(), c.href);
  }
}

TEST(WebUrl, RefusesWhatIsNotAnAbsoluteUrl) {
  for (const char* input : {
           "",
           "example.com",
           "//example.com/x",
           "/path",
           "1http://x/",
           "http://",
           "http://:80/",
           "http://exa mple.com/",
           "http://ex<ample.com/",
           "http://%zz/",
           "http://example.com:65536/",
           "http://example.com:8a/",
           "http://256.256.256.256/",
           "http://1.2.3.4.5/",
           "http://1.2.3.09/",
           "http://[::1/",
           "http://[1::2::3]/",
           "http://[::1.2.3]/",
           "http://user@/x",
           "corvi://a b/",
       }) {
    SCOPED_TRACE(input);
    EXPECT_FALSE(parse(input).has_value());
  }
}

TEST(WebUrl, ExposesTheParts) {
  const auto url = parse("https://u:p@Example.com:8080/a/b?q#f");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->username, "u");
  EXPECT_EQ(url->password, "p");
  EXPECT_EQ(url->host, "example.com");
  EXPECT_EQ(url->port, 8080);
  EXPECT_EQ(url->pathname(), "/a/b");
  EXPECT_EQ(url->query, "q");
  EXPECT_EQ(url->fragment, "f");

  const auto opaque = parse("corvi:quick-corvi");
  ASSERT_TRUE(opaque.has_value());
  EXPECT_FALSE(opaque->host.has_value());
  EXPECT_EQ(opaque->pathname(), "quick-corvi");
}

}  // namespace
}  // namespace web_url
