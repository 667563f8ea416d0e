/*
 * Checks profile texts and moves them between callers and an account's profile.json. A read takes
 * the account's path through a size-limited read, a parse and normalize; bytes that fail the last
 * two steps go to damaged_file::keep_aside, and the caller gets its report as an error. A write
 * validates first, then reads the old profile so that a damaged one is set aside before being
 * replaced, and ends by reading the new file back. write_profile_expected puts a comparison with
 * the stored text in front of that write.
 */
#include "files/user_profile.h"

#include <sys/stat.h>

#include "common/damaged_file.h"
#include "files/corvi_files.h"
#include "files/file_reads.h"
#include "files/path_safety.h"
#include "files/private_files.h"

namespace fs = std::filesystem;

namespace user_profile {
namespace {

constexpr std::size_t kMaxCodeUnits = 2000;

// Counts without decoding: continuation bytes add nothing, so the two bytes C3 A9 count 1 and the
// four bytes F0 9F 98 80 count 2. Malformed UTF-8 also gets a count, not an error.
std::size_t utf16_length(std::string_view utf8) {
  std::size_t units = 0;
  for (const unsigned char byte : utf8) {
    if ((byte & 0xC0) != 0x80) ++units;  // a lead byte starts a character
    if ((byte & 0xF8) == 0xF0) ++units;  // four-byte characters take a surrogate pair
  }
  return units;
}

}  // namespace

Json empty() {
  return Json{{"text", ""}};
}

Status validate(const Json& value) {
  // The order matters: the key must exist before it is indexed in a const object, and get_ref
  // needs a string. The size test refuses additional keys; exactly 2000 units still pass.
  if (!value.is_object() || value.size() != 1 || !value.contains("text") || !value["text"].is_string() ||
      utf16_length(value["text"].get_ref<const std::string&>()) > kMaxCodeUnits)
    return fail("Invalid user profile");
  return {};
}

Result<Json> normalize(Json value) {
  // CorviFiles::initialize writes {} into a new account's profile.json, which validate alone would
  // refuse.
  if (value.is_object() && value.empty()) return empty();
  // The earlier format, {"schemaVersion": 1, "confirmed": {...}}, kept no text.
  if (value.is_object() && !value.contains("text") && value.contains("schemaVersion") &&
      value["schemaVersion"].is_number_integer() && value["schemaVersion"].get<std::int64_t>() == 1 &&
      value.contains("confirmed") && value["confirmed"].is_object())
    return empty();
  CORVI_TRY_STATUS(validate(value));
  return value;
}

}  // namespace user_profile

namespace corvi_files {

constexpr std::size_t kMaxProfileBytes = 65536;

Result<fs::path> CorviFiles::profile_path(std::string_view account_id) const {
  return account_path(system_root_, account_id, "profile.json");
}

Result<Json> CorviFiles::read_profile(const std::string& account_id) const {
  CORVI_TRY(path, profile_path(account_id));
  // A failed read returns here, ahead of keep_aside, so only content that was read and then
  // refused is set aside.
  CORVI_TRY(bytes, file_reads::read_if_exists(path, kMaxProfileBytes, "User profile exceeds 64 KiB"));
  if (!bytes) return user_profile::empty();
  auto parsed = json_policy::parse(*bytes);
  auto profile = parsed ? user_profile::normalize(std::move(*parsed)) : Result<Json>(fail(parsed.error()));
  if (profile) return profile;
  CORVI_TRY(kept, damaged_file::keep_aside(path,
                                           {.code = kProfileSetAside,
                                            .what = "profile.json",
                                            .then = "the profile starts empty until it is saved again"},
                                           profile.error()));
  return fail(std::move(kept.report));
}

Result<Json> CorviFiles::write_profile(const std::string& account_id, const std::string& text) {
  CORVI_TRY(path, profile_path(account_id));
  const Json profile{{"text", text}};
  // Refused text returns before the stored file is read or touched.
  CORVI_TRY_STATUS(user_profile::validate(profile));
  // A stored profile that cannot be read is kept aside before the new one is written.
  if (auto current = read_profile(account_id); !current && !damaged_file::is_report(current.error()))
    return fail(std::move(current.error()));
  CORVI_TRY_STATUS(mkdir(path.parent_path()));
  // The replace handler writes U+FFFD for invalid UTF-8, where the default handler would throw.
  CORVI_TRY_STATUS(private_files::atomic_write_private_file(
      path, profile.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace)));
  return read_profile(account_id);
}

Result<Json> CorviFiles::write_profile_expected(const std::string& account_id, const std::string& text,
                                                const std::optional<std::string>& expected) {
  // Without an expected text the save is unconditional. With one, a damaged profile stops the save
  // at this read, whereas write_profile goes on once the old file is set aside.
  if (expected) {
    CORVI_TRY(current, read_profile(account_id));
    const Json& stored = current["text"];
    if (!stored.is_string() || stored.get_ref<const std::string&>() != *expected)
      return fail("Profile changed; reload before saving");
  }
  return write_profile(account_id, text);
}

}  // namespace corvi_files
