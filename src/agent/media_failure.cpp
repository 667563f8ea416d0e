/*
 * Turns backend failures into JSON with a checked code and no server message, and strips web
 * addresses from results. A code that fails safe_code is replaced by "media_request_failed".
 * Lookups go through member, so absent or oddly shaped input reads as null instead of throwing.
 */
#include "agent/media_failure.h"

#include <algorithm>

#include "backend/backend_error.h"
#include "common/text.h"

namespace harness_media {
namespace {

bool holds_web_address(const std::string& value) {
  // The scheme in any case: "HTTPS://" reaches a browser just the same.
  const std::string lower = text::ascii_lower(value);
  return lower.find("http://") != std::string::npos || lower.find("https://") != std::string::npos;
}

}  // namespace

// The answer refers into `value` or to one shared null, so lookups can be chained, but it must not
// outlive the object it was read from.
const Json& member(const Json& value, const char* key) {
  static const Json none;
  if (!value.is_object()) return none;
  const auto found = value.find(key);
  return found == value.end() ? none : *found;
}

bool safe_code(const Json& code) {
  if (!code.is_string()) return false;
  const auto& found = code.get_ref<const std::string&>();
  return !found.empty() && found.size() <= 100 && std::ranges::all_of(found, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

Json failure(std::string_view kind, const Json& job) {
  const Json& code = member(member(job, "error"), "code");
  return Json{{"hostMedia",
               {{"kind", kind},
                {"jobId", member(job, "id")},
                {"job", {{"error", {{"code", safe_code(code) ? code : Json("media_request_failed")}}}}}}}};
}

Json safe_backend_error(std::string_view failure_text) {
  const Json parsed = json_policy::parse(failure_text).value_or(Json());
  const Json& code = member(parsed, "code");
  const Json& retryable = member(parsed, "retryable");
  const Json& status = member(parsed, "status");
  // The range is checked before narrowing: 401 is kept, while 70000 would wrap to 4464 and is
  // dropped instead.
  const std::optional<std::uint16_t> http_status =
      status.is_number_unsigned() && status.get<std::uint64_t>() <= 0xFFFF
          ? std::optional(status.get<std::uint16_t>())
          : std::nullopt;
  return backend_error::backend_command_error_value(
      safe_code(code) ? code.get_ref<const std::string&>() : "media_request_failed",
      "Corvi Server media request failed.", http_status, retryable.is_boolean() && retryable.get<bool>());
}

// The whole text is replaced, not just the address in it, and arrays and object values are walked
// recursively.
void scrub_urls(Json& value) {
  if (value.is_string()) {
    if (holds_web_address(value.get_ref<const std::string&>())) value = "[remote URL omitted]";
  } else if (value.is_structured()) {
    for (Json& element : value)
      scrub_urls(element);
  }
}

}  // namespace harness_media
