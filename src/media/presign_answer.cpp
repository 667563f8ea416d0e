/*
 * Picks the upload's URL, method, headers and attachment id out of a JSON answer, treating a value
 * of the wrong type as absent. Lookups return pointers into the answer, and text_of copies the
 * strings out. Reading does not judge the URL: upload_url_allowed is a separate call.
 */
#include "media/presign_answer.h"

#include "backend/media_download.h"
#include "common/text.h"

namespace attachment_upload {
namespace {

const Json* at_pointer(const Json& value, const char* pointer) {
  const Json::json_pointer path(pointer);
  return value.contains(path) ? &value.at(path) : nullptr;
}

// The first location when anything is there, else the fallback key.
const Json* located(const Json& answer, const char* pointer, const char* fallback) {
  // A nested value that is present wins even when it is null, so {"upload": {"url": null},
  // "uploadUrl": "x"} yields no URL.
  if (const Json* found = at_pointer(answer, pointer)) return found;
  if (!answer.is_object()) return nullptr;
  const auto found = answer.find(fallback);
  return found == answer.end() ? nullptr : &*found;
}

std::optional<std::string> text_of(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

bool header_name(std::string_view name) {
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
  return !name.empty() && std::ranges::all_of(name, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte > 32 && byte < 127 && kSeparators.find(c) == std::string_view::npos;
  });
}

// Control bytes other than tab are refused, since a carriage return or line feed would end the
// header early.
bool header_value(std::string_view value) {
  return std::ranges::none_of(value, [](char c) { return static_cast<unsigned char>(c) < 32 && c != '\t'; });
}

}  // namespace

PresignAnswer read_presign_answer(const Json& answer) {
  PresignAnswer read;
  read.upload_url = text_of(located(answer, "/upload/url", "uploadUrl"));
  // "Post" gives POST; any other string gives PUT, as does no method.
  if (const auto method = text_of(located(answer, "/upload/method", "method")))
    read.method = text::ascii_lower(*method) == "post" ? "POST" : "PUT";
  if (const Json* headers = at_pointer(answer, "/upload/headers");
      headers != nullptr && headers->is_object()) {
    for (const auto& [name, value] : headers->items()) {
      if (!value.is_string()) continue;
      const auto& text = value.get_ref<const std::string&>();
      // An unusable header is dropped alone; the rest are still kept.
      if (header_name(name) && header_value(text)) read.headers.emplace_back(name, text);
    }
  }
  // Here the flat key comes first and the nested place second, the reverse of located().
  const Json* id = answer.is_object() && answer.contains("attachmentId")
                       ? &answer.at("attachmentId")
                       : at_pointer(answer, "/attachment/id");
  read.attachment_id = text_of(id);
  return read;
}

bool upload_url_allowed(const std::string& url) {
  const auto parsed = media_download::parse_web_url(url);
  return parsed && media_download::media_url_allowed(*parsed);
}

}  // namespace attachment_upload
