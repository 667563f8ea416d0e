// The URL parser: whatever it accepts serialises to a URL that parses back to
// the same parts and the same text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/web_url.h"
#include "support/fuzz_check.h"

namespace {

// The opaque_path member is compared next to path, so two URLs with equal path text still differ
// when that member does.
bool same_parts(const web_url::Url& a, const web_url::Url& b) {
  return a.scheme == b.scheme && a.username == b.username && a.password == b.password && a.host == b.host &&
         a.port == b.port && a.path == b.path && a.opaque_path == b.opaque_path && a.query == b.query &&
         a.fragment == b.fragment;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const Result<web_url::Url> url = web_url::parse(input);
  if (!url) {
    // Refusing an input is a valid outcome, but the message must carry the fixed prefix.
    FUZZ_CHECK(url.error().starts_with("invalid URL: "), "{} is refused with `{}`", input, url.error());
    return 0;
  }
  const std::string href = url->href();
  const Result<web_url::Url> again = web_url::parse(href);
  FUZZ_CHECK(again.has_value(), "{} serialises to {}, which is refused: {}", input, href, again.error());
  FUZZ_CHECK(same_parts(*url, *again), "{} serialises to {}, which parses to other parts", input, href);
  // The second text is compared with the first one, not with the input, because parsing may
  // normalise what was typed. One round must therefore reach a form that another round leaves
  // unchanged.
  FUZZ_CHECK(again->href() == href, "{} serialises to {}, then to {}", input, href, again->href());
  return 0;
}
