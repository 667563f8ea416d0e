#pragma once
// What the agent may see of a server media call that went wrong: a safe code
// and the job's id, never a server or host message, and no remote address.

#include <string_view>

#include "common/json_policy.h"

namespace harness_media {

// The member `key` of an object; null for anything else or when absent.
const Json& member(const Json& value, const char* key);

// 1 to 100 ASCII letters, digits and "_".
bool safe_code(const Json& code);

// The result of a media job that did not finish.
Json failure(std::string_view kind, const Json& job);
// A backend error object safe to show the agent: its code when it is a plain
// word, never its message.
Json safe_backend_error(std::string_view failure);
// Replaces every text holding a web address, at any depth.
void scrub_urls(Json& value);

}  // namespace harness_media
