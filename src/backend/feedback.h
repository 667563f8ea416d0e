#pragma once
// A feedback report as the server takes it: the interface's fields checked
// and normalised, and a context that says which application on which machine
// sent it.

#include <optional>
#include <string>
#include <vector>

#include "common/json_policy.h"
#include "common/result.h"

namespace feedback {

struct FeedbackSubmitRequest {
  std::string type;
  std::optional<std::string> title;
  std::string message;
  std::optional<std::vector<std::string>> screenshot_attachment_ids;
  std::optional<std::vector<std::string>> attachment_ids;
  std::optional<Json> context;
};

// {platform, arch, osVersion, appVersion} of this build and machine.
Json native_feedback_context();

// The body to post, or "feedback.message is required." for a blank message.
Result<Json> feedback_body(const FeedbackSubmitRequest& request, const Json& native);

}  // namespace feedback
