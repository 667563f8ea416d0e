/*
 * Checks a link and opens it in two stages. The text is trimmed, screened for control characters,
 * parsed and held to http or https; its normalised form then goes to the framework's opener, and
 * to an external program only if that fails.
 */
#include "shell/external_url.h"

#include "common/subprocess.h"
#include "common/text.h"
#include "common/web_url.h"

namespace external_url {
namespace {

// C0 and C1 control characters and DEL, in valid UTF-8 text.
bool has_control_character(std::string_view utf8) {
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    // Compared as unsigned: where char is signed, bytes from 0x80 up would be negative and pass
    // for control characters.
    const auto byte = static_cast<unsigned char>(utf8[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    // U+0080..U+009F are 0xC2 0x80..0xC2 0x9F.
    if (byte == 0xC2 && i + 1 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) <= 0x9F) return true;
  }
  return false;
}

// Waits for the program to end. One that cannot start adds its own error to the message; one that
// ran without success reports only the opener's error.
Status run_fallback(const std::string& program, const std::string& url, const std::string& opener_error) {
  subprocess::Options options;
  options.argv = {program, url};
  options.out = subprocess::Stdio::Null;
  auto child = subprocess::spawn(options);
  if (!child)
    return failf("failed to open external URL: {}; fallback failed: {}", opener_error, child.error());
  const auto status = child->wait();
  if (!status || !status->success()) return failf("failed to open external URL: {}", opener_error);
  return {};
}

}  // namespace

Result<std::string> validated(std::string_view url) {
  const std::string_view trimmed = text::trim(url);
  if (trimmed.empty() || has_control_character(trimmed)) return fail("external URL is empty or invalid");
  auto parsed = web_url::parse(trimmed);
  if (!parsed) return fail("external URL is empty or invalid");
  if (parsed->scheme != "http" && parsed->scheme != "https")
    return fail("external URL must use http or https");
  // Hands on the parsed form, so what is opened is what the scheme check saw.
  return parsed->href();
}

Result<Json> open_external_url(framework::Opener& opener, std::string_view url, const Config& config) {
  CORVI_TRY(target, validated(url));
  if (const Status opened = opener.open_url(target); !opened)
    CORVI_TRY_STATUS(run_fallback(config.fallback_opener, target, opened.error()));
  return Json{{"ok", true}};
}

}  // namespace external_url
