#pragma once
// The presign answer of a direct upload, read: where and how to send the
// file. Kept apart from the transfer so it can be checked on its own.

#include <optional>
#include <string>

#include "common/http.h"
#include "common/json_policy.h"

namespace attachment_upload {

// Where and how the presign answer says to send the file.
struct PresignAnswer {
  std::optional<std::string> upload_url;
  std::string method = "PUT";  // "POST" or "PUT"
  http::Headers headers;       // the usable extra headers, in order
  std::optional<std::string> attachment_id;
};

// Reads the presign answer; never fails (what is missing stays unset).
PresignAnswer read_presign_answer(const Json& answer);

// Only https, or plain http to this machine, may receive the user's file.
bool upload_url_allowed(const std::string& url);

}  // namespace attachment_upload
