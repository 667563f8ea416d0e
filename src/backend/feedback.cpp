/*
 * Builds the JSON for a feedback report and leaves sending it to the caller. The machine details
 * reach feedback_body as an argument, so it reads nothing from the platform itself.
 */
#include "backend/feedback.h"

#include <array>
#include <utility>

#include "common/build_config.h"
#include "common/text.h"
#include "platform/platform.h"

namespace feedback {
namespace {

// Matching is case-sensitive after trimming: " issue " gives "bug", while "Bug" or an empty type
// gives "other".
std::string_view normalised_type(std::string_view type) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kTypes{{
      {"bug", "bug"},
      {"issue", "bug"},
      {"feature", "feature"},
      {"request", "feature"},
      {"suggestion", "suggestion"},
      {"other", "other"},
  }};
  const std::string_view trimmed = text::trim(type);
  for (const auto& [given, sent] : kTypes) {
    if (trimmed == given) return sent;
  }
  return "other";
}

}  // namespace

Json native_feedback_context() {
  const auto os_version = platform::os_version();
  Json native = Json::object();
  native["appVersion"] = build_config::kVersion;
  native["arch"] = platform::arch_name();
  // An unavailable version is sent as null, so the key is present either way.
  native["osVersion"] = os_version ? Json(*os_version) : Json(nullptr);
  native["platform"] = platform::os_name();
  return native;
}

Result<Json> feedback_body(const FeedbackSubmitRequest& request, const Json& native) {
  const std::string_view message = text::trim(request.message);
  if (message.empty()) return fail("feedback.message is required.");
  Json context = Json::object();
  if (request.context && request.context->is_object()) {
    context = *request.context;
  } else if (request.context) {
    // A non-object context is wrapped, so "x" becomes {"clientContext": "x"}.
    context["clientContext"] = *request.context;
  }
  // Set after the caller's fields, so it replaces any "native" key among them.
  context["native"] = native;
  Json body = Json::object();
  // An absent list omits the key; an empty one is sent as [].
  if (request.attachment_ids) body["attachmentIds"] = *request.attachment_ids;
  body["context"] = std::move(context);
  body["message"] = message;
  if (request.screenshot_attachment_ids) body["screenshotAttachmentIds"] = *request.screenshot_attachment_ids;
  if (request.title && !text::trim(*request.title).empty()) body["title"] = text::trim(*request.title);
  body["type"] = normalised_type(request.type);
  return body;
}

}  // namespace feedback
