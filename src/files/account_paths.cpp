/*
 * Joins the path only after the account id has passed validation, then checks the result for
 * links; either failure returns an error instead of a path.
 */
#include "files/account_paths.h"

#include "files/linked_paths.h"
#include "files/path_safety.h"

namespace corvi_files {

Result<std::filesystem::path> account_path(const std::filesystem::path& system_root,
                                           std::string_view account_id, std::string_view leaf) {
  CORVI_TRY(segment, path_safety::validated_path_segment(account_id, "accountId"));
  std::filesystem::path path = system_root / "accounts" / segment / leaf;
  CORVI_TRY_STATUS(reject_links(path));
  return path;
}

}  // namespace corvi_files
