#pragma once
// The user profile: one free text about the user, {"text"} of at most 2000
// UTF-16 code units, as the interface edits it and the memory sync carries it.

#include "common/json_policy.h"
#include "common/result.h"

namespace user_profile {

Json empty();
// Fails with "Invalid user profile" for anything but {"text": <short text>}.
Status validate(const Json& value);
// validate, with the empty object and the earlier format read as empty.
Result<Json> normalize(Json value);

}  // namespace user_profile
