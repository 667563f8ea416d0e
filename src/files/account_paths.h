#pragma once
// Where an account's own files lie: <system root>/accounts/<id>/<leaf>, and the
// owner id of what is kept while nobody is signed in.

#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace corvi_files {

// The owner of what is kept without a signed-in account.
inline constexpr std::string_view kLocalAccount = "__local__";

// <system root>/accounts/<id>/<leaf>; refused when the id is not one path
// segment or a link lies on the way.
Result<std::filesystem::path> account_path(const std::filesystem::path& system_root,
                                           std::string_view account_id, std::string_view leaf);

}  // namespace corvi_files
