// The presign answer of a direct upload: whatever the server sends, the file
// goes only to https or to plain http on this machine, by POST or PUT, with
// header lines that cannot split the request, and the attachment id is the
// text the answer holds where it says it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json_policy.h"
#include "common/text.h"
#include "common/web_url.h"
#include "media/presign_answer.h"
#include "support/fuzz_check.h"

namespace {

// The value at `pointer`, when it is text.
std::optional<std::string> text_at(const Json& value, const char* pointer) {
  if (!value.is_object()) return std::nullopt;
  const Json* at = &value;
  for (std::string_view rest = pointer + 1; !rest.empty();) {
    const std::size_t slash = std::min(rest.find('/'), rest.size());
    const std::string key(rest.substr(0, slash));
    if (!at->is_object() || !at->contains(key)) return std::nullopt;
    at = &(*at)[key];
    rest.remove_prefix(std::min(slash + 1, rest.size()));
  }
  return at->is_string() ? std::optional(at->get<std::string>()) : std::nullopt;
}

bool line_safe(std::string_view text) {
  return std::ranges::none_of(text, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Result<Json> answer = json_policy::parse(text);
  if (!answer) return 0;
  const attachment_upload::PresignAnswer read = attachment_upload::read_presign_answer(*answer);

  FUZZ_CHECK(read.method == "POST" || read.method == "PUT", "method {} for {}", read.method, text);
  for (const auto& [name, value] : read.headers) {
    FUZZ_CHECK(!name.empty() && line_safe(name) && name.find(':') == std::string::npos &&
                   name.find(' ') == std::string::npos,
               "header name {:?} from {}", name, text);
    FUZZ_CHECK(line_safe(value), "header value {:?} from {}", value, text);
    const Json& given =
        json_policy::member_or_null(json_policy::member_or_null(*answer, "upload"), "headers");
    FUZZ_CHECK(json_policy::member_or_null(given, name) == value, "header {} is not the answer's own: {}",
               name, text);
  }

  // Where a text is found first, it is what is used.
  if (const auto url = text_at(*answer, "/upload/url"))
    FUZZ_CHECK(read.upload_url == url, "upload url {:?} besides /upload/url in {}",
               read.upload_url.value_or("(none)"), text);
  if (const auto id = text_at(*answer, "/attachmentId"))
    FUZZ_CHECK(read.attachment_id == id, "attachment id {:?} besides attachmentId in {}",
               read.attachment_id.value_or("(none)"), text);
  if (!answer->is_object()) FUZZ_CHECK(!read.upload_url && !read.attachment_id, "values read from {}", text);

  if (read.upload_url && attachment_upload::upload_url_allowed(*read.upload_url)) {
    const auto url = web_url::parse(*read.upload_url);
    FUZZ_CHECK(url.has_value(), "unparsable url {:?} allowed", *read.upload_url);
    const bool local = url->scheme == "http" && (url->host == "127.0.0.1" || url->host == "localhost");
    FUZZ_CHECK(url->scheme == "https" || local, "the file may go to {:?}", *read.upload_url);
  }
  return 0;
}
