// The interface's recent references: a short list of opaque objects per
// account, checked only for shape and size.
#include "files/corvi_files.h"
#include "files/file_reads.h"
#include "files/path_safety.h"
#include "files/private_files.h"

namespace fs = std::filesystem;

namespace corvi_files {
namespace {

constexpr std::size_t kMaxReferences = 20;
// Compared with the size of the serialized text, so brackets, commas and quotes count too.
constexpr std::size_t kMaxBytes = 131072;

}  // namespace

Result<fs::path> CorviFiles::recent_refs_path(std::string_view account_id) const {
  return account_path(system_root_, account_id, "recent-refs.json");
}

Result<std::vector<Json>> CorviFiles::read_recent_refs(const std::string& account_id) const {
  CORVI_TRY(path, recent_refs_path(account_id));
  CORVI_TRY(bytes, file_reads::read_if_exists(path));
  // An account that never saved references reads as an empty list, while text that does not parse
  // or is not an array is a failure. Element shapes and counts are not checked on this side, only
  // in write_recent_refs.
  if (!bytes) return std::vector<Json>();
  CORVI_TRY(parsed, json_policy::parse(*bytes));
  if (!parsed.is_array()) return fail(json_policy::invalid_type(parsed, "a sequence"));
  return parsed.get<std::vector<Json>>();
}

Status CorviFiles::write_recent_refs(const std::string& account_id, const std::vector<Json>& references) {
  CORVI_TRY(path, recent_refs_path(account_id));
  // Serialized before the checks because the byte limit applies to exactly the text that is
  // written; a refused list leaves the old file and its folder untouched.
  const std::string text = json_policy::canonical(Json(references));
  if (references.size() > kMaxReferences || text.size() > kMaxBytes ||
      !std::ranges::all_of(references, [](const Json& value) { return value.is_object(); }))
    return fail("Expected at most 20 reference objects within 128 KiB");
  // Goes before the atomic writer because mkdir refuses links among the ancestors.
  CORVI_TRY_STATUS(mkdir(path.parent_path()));
  return private_files::atomic_write_private_file(path, text);
}

}  // namespace corvi_files
