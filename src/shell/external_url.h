#pragma once
// Web links the interface asks to open in the user's default browser.

#include <string>
#include <string_view>

#include "common/json_policy.h"
#include "common/result.h"
#include "framework/app.h"

namespace external_url {

struct Config {
  // Tried with the URL as its only argument when the framework's opener fails.
  std::string fallback_opener = "xdg-open";
};

// The normalised text of an absolute http or https URL; otherwise "external URL
// is empty or invalid" or "external URL must use http or https".
Result<std::string> validated(std::string_view url);

// Validates `url`, then opens its normalised text with `opener`, falling back
// to the system's opener program. Blocks: the command runs on the blocking
// pool. Answers {"ok": true}.
Result<Json> open_external_url(framework::Opener& opener, std::string_view url, const Config& config = {});

}  // namespace external_url
