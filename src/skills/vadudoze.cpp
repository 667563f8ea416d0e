/*
 * Installs one Skill version from the catalogue and keeps its cover picture beside it. The archive
 * is downloaded into memory, compared with the expected digest, written to a work folder of its
 * own and unpacked there; the unpacked Skill then goes through a stage into the installed Skills
 * folder, together with its enabled state. The Skill's lock is held across all of this, and the
 * work folder goes away on every return. Cover and install report come after the swap and cannot
 * fail the install. A separate sweep clears work folders that a killed process left behind.
 */
#include "skills/vadudoze.h"

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "backend/backend_command.h"
#include "backend/vadudoze_routes.h"
#include "common/crypto.h"
#include "common/fault_hook.h"
#include "common/log.h"
#include "common/text.h"
#include "common/timestamps.h"
#include "files/copy_tree.h"
#include "files/corvi_files.h"
#include "files/path_safety.h"
#include "files/private_files.h"
#include "files/staged_swap.h"
#include "skills/skill_install.h"
#include "skills/skill_state.h"

namespace vadudoze {
namespace fs = std::filesystem;
namespace {

using backend_client::BackendCommandClient;
using backend_command::trimmed;

constexpr std::string_view kCoverName = ".corvi-vadudoze-cover";
constexpr std::string_view kDownloads = "VadudOzeDownloads";
// Each kind that picture_kind can return and that gets written has to be listed here, or an old
// cover of that kind would survive beside a new one.
constexpr std::string_view kCoverKinds[] = {"png", "jpg", "gif", "webp"};

std::uint64_t now_millis() {
  return static_cast<std::uint64_t>(system_time_millis(std::chrono::system_clock::now()));
}

// For cleanup whose failure must not replace the result already decided.
void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// Fails with the install module's own cancel text, so a cancel reads the same whichever step
// notices it.
Status check_cancel(const CancelToken& cancel) {
  if (cancel.is_cancelled()) return fail(std::string(skill_install::kCancelled));
  return {};
}

// One install's folder in VadudOzeDownloads, "<id>-<version>-<milliseconds>"
// (with "-<n>" added should that name be taken): made by this install alone
// and removed with everything in it when the install ends, however it ends.
class WorkFolder {
 public:
  static Result<WorkFolder> create(const fs::path& downloads, const std::string& skill_id,
                                   const std::string& version) {
    std::error_code error;
    fs::create_directories(downloads, error);
    const std::string stem = fmt::format("{}-{}-{}", skill_id, version, now_millis());
    // create_directory returns false without an error when the folder is already there, and then
    // the next number is tried; true means this call made it. For "notes" at "1.2" the names run
    // "notes-1.2-1700000000000", then the same with "-1". Any error ends the loop, one from
    // create_directories above before the first try.
    for (unsigned n = 0; !error; ++n) {
      fs::path path = downloads / (n == 0 ? stem : fmt::format("{}-{}", stem, n));
      if (fs::create_directory(path, error)) return WorkFolder(std::move(path));
    }
    return failf("failed to create VadudOze temp directory {}: {}",
                 path_safety::display_path(downloads / stem), error.message());
  }
  // Empties the source's path, so that the moved-from object's destructor does not delete the
  // folder now owned by the new one.
  WorkFolder(WorkFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  WorkFolder& operator=(WorkFolder&&) = delete;
  ~WorkFolder() {
    if (!path_.empty()) remove_quietly(path_);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit WorkFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// The expected digest: the request's, else the manifest's; none when both are blank.
std::optional<std::string> expected_digest(const VadudOzeInstallRequest& request, const Json& manifest) {
  std::optional<std::string> given = request.archive_sha256;
  // A blank digest counts as not given, so the manifest's is used; one there that is no string
  // counts as absent too.
  if (!given || text::trim(*given).empty()) {
    const Json& published = json_policy::member_or_null(manifest, "archiveSha256");
    given = published.is_string() ? std::optional(published.get<std::string>()) : std::nullopt;
  }
  if (!given || text::trim(*given).empty()) return std::nullopt;
  std::string_view expected = text::trim(*given);
  // The prefix is cut after trimming: " sha256:AB12 " becomes "AB12". It is matched in lower case
  // only.
  if (expected.starts_with("sha256:")) expected.remove_prefix(7);
  return std::string(expected);
}

// Lowers the expected side alone, so `actual` has to be lower-case hex already: "AB12" matches
// "ab12", while "ab1" fails on its length.
bool digest_matches(std::string_view expected, std::string_view actual) {
  return expected.size() == actual.size() && text::ascii_lower(expected) == actual;
}

// A rename, or across file systems a copy; `target` is a staging name that
// recovery removes when a kill leaves it half written.
Status move_into_place(const fs::path& source, const fs::path& target) {
  std::error_code error;
  fs::rename(source, target, error);
  if (!error) return {};
  // EXDEV says that the two paths lie on different file systems, which rename cannot bridge. Any
  // other error would not be cured by copying and is returned.
  if (error.value() != EXDEV) return fail(error.message());
  CORVI_TRY_STATUS(corvi_files::copy_tree(source, target));
  // The copy is complete by now, so a leftover source is no failure; it lies in the work folder,
  // which is removed anyway.
  remove_quietly(source);
  return {};
}

// Puts the unpacked Skill in place and enables it at `version` in one
// recoverable step; the caller holds the Skill's lock.
Result<fs::path> replace_installed(const framework::AppHandle& app, skill_locks::Locks& locks,
                                   const std::string& skill_id, const std::string& version,
                                   const fs::path& skill_root) {
  CORVI_TRY(skills, corvi_files::skills_root(app));
  CORVI_TRY(state_path, skill_state::skill_state_path(app));
  std::error_code error;
  fs::create_directories(skills, error);
  if (error)
    return failf("failed to create VadudOze install directory {}: {}", path_safety::display_path(skills),
                 error.message());
  const fs::path target = skills / skill_id;
  // symlink_status also reports a dangling link, so whatever holds the name goes through the path
  // check before it is replaced. A first install has nothing to check.
  if (fs::exists(fs::symlink_status(target, error)))
    CORVI_TRY_STATUS(path_safety::canonical_descendant(skills, target, "installed Skill replacement"));
  // Recovery removes staging names left by killed installs, so it runs before this install fills a
  // stage of its own.
  CORVI_TRY_STATUS(skill_install::recover_installs(locks, skills, state_path));
  staged_swap::Stage stage(skills, skill_id);
  if (Status moved = move_into_place(skill_root, stage.fresh()); !moved)
    return failf("failed to install VadudOze Skill {}: {}", path_safety::display_path(target), moved.error());
  // The state change travels with the swap instead of being written afterwards, so that folder and
  // state are recovered together. For "notes" at "1.2" it reads {"enable": {"id": "notes",
  // "version": "1.2"}}.
  const Json change{{"enable", {{"id", skill_id}, {"version", version}}}};
  if (Status swapped = skill_install::swap_in(locks, stage, change, state_path); !swapped)
    return failf("failed to install VadudOze Skill {}: {}", path_safety::display_path(target),
                 swapped.error());
  return target;
}

}  // namespace

// Takes the strings as they come; trimming and the check that id and version are single path
// segments happen at the start of the install.
Result<VadudOzeInstallRequest> VadudOzeInstallRequest::from_json(const Json& value) {
  CORVI_TRY(record, json_policy::Record::open(value, "struct VadudOzeInstallRequest"));
  CORVI_TRY(skill_id, record.required<std::string>("skillId"));
  CORVI_TRY(version, record.required<std::string>("version"));
  CORVI_TRY(archive_sha256, record.optional<std::string>("archiveSha256"));
  return VadudOzeInstallRequest{.skill_id = std::move(skill_id),
                                .version = std::move(version),
                                .archive_sha256 = std::move(archive_sha256)};
}

// The extension comes from the bytes themselves, not from an address or a header. Exactly
// kCoverCap bytes are still accepted, one more is not.
Result<bool> write_cached_vadudoze_cover(const fs::path& skill_folder, std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kCoverCap) return false;
  const auto kind = media_download::picture_kind(bytes);
  if (!kind) return false;
  // Old covers go only after the new bytes have been accepted, and in all kinds: a webp that
  // follows a png would otherwise leave two covers. Should the write below fail, the folder has no
  // cover.
  for (const std::string_view other : kCoverKinds) {
    std::error_code ignored;
    fs::remove(skill_folder / fmt::format("{}.{}", kCoverName, other), ignored);
  }
  const fs::path file = skill_folder / fmt::format("{}.{}", kCoverName, *kind);
  if (Status written = private_files::atomic_write_private_file(file, bytes); !written)
    return failf("failed to cache VadudOze cover {}: {}", path_safety::display_path(file), written.error());
  return true;
}

// Any failure on the way gives false: no details, no address, a failed download or an unknown
// picture format.
bool cache_vadudoze_cover(const BackendCommandClient& client, const std::string& skill_id,
                          const fs::path& installed, const media_download::DownloadLimits& limits) {
  auto details = client.get(vadudoze_routes::skill(skill_id));
  if (!details) return false;
  std::optional<std::string> address;
  // The first key with a non-blank string wins. A blank or non-string value passes on to the next
  // key, but an address that then fails to parse or download does not.
  for (const char* key : {"coverUrl", "coverImageUrl", "iconImageUrl"}) {
    const Json& value = json_policy::member_or_null(*details, key);
    if (value.is_string() && !text::trim(value.get<std::string>()).empty()) {
      address = trimmed(value.get<std::string>());
      break;
    }
  }
  if (!address) return false;
  const auto url = media_download::parse_web_url(*address);
  if (!url) return false;
  auto bytes =
      media_download::fetch(url->href(), {.cap = kCoverCap, .follow_redirects = true, .limits = limits});
  if (!bytes) return false;
  auto written = write_cached_vadudoze_cover(installed, *bytes);
  return written && *written;
}

// Runs in a fixed order: everything that can be refused or cancelled comes before
// replace_installed, and what follows it is reported in the answer without failing the install.
Result<Json> backend_install_vadudoze_skill(const framework::AppHandle& app, skill_locks::Locks& locks,
                                            const CancelToken& cancel,
                                            const backend_client::BackendCommandConfig& config,
                                            const VadudOzeInstallRequest& request,
                                            const InstallLimits& limits) {
  // Both values become parts of folder and file names, and the id also the lock's key, so each has
  // to be a single path segment before its first use.
  CORVI_TRY(skill_id, path_safety::validated_path_segment(trimmed(request.skill_id), "skillId"));
  CORVI_TRY(version, path_safety::validated_path_segment(trimmed(request.version), "version"));
  // Taken before the first request and kept until the return, so a delete or a second install of
  // this Skill cannot run between download and swap.
  CORVI_TRY(held, locks.hold(skill_id));
  CORVI_TRY(client, BackendCommandClient::create(config));
  CORVI_TRY(manifest, client.get(vadudoze_routes::manifest(skill_id, version)));
  CORVI_TRY_STATUS(check_cancel(cancel));
  CORVI_TRY_STATUS(fault_hook::at("catalogue install: download"));
  http::Request download = client.request("GET", vadudoze_routes::download(skill_id, version));
  download.limits.max_body_bytes = kArchiveCap;
  download.limits.total = limits.archive;
  download.cancel = cancel;
  auto archive = client.send_bytes(std::move(download));
  // Looked at before the download's own error, because a cancelled transfer also comes back as a
  // failure and should be reported as the cancel.
  CORVI_TRY_STATUS(check_cancel(cancel));
  if (!archive) return fail(std::move(archive.error()));

  // Compared while the archive is still in memory, so a mismatch ends the install before anything
  // is written to disk.
  const std::string digest = crypto::sha256_hex(*archive);
  if (const auto expected = expected_digest(request, manifest);
      expected && !digest_matches(*expected, digest))
    return failf("VadudOze archive sha256 mismatch. expected={}, actual={}", *expected, digest);

  auto app_data = app.paths().app_data_dir();
  if (!app_data) return failf("failed to resolve Corvi app data directory: {}", app_data.error());
  // `work` has to live until replace_installed is done: its destructor deletes the archive and the
  // tree that skill_root points into.
  CORVI_TRY(work, WorkFolder::create(*app_data / kDownloads, skill_id, version));
  const fs::path archive_file = work.path() / fmt::format("{}-{}.tar.gz", skill_id, version);
  CORVI_TRY_STATUS(private_files::atomic_write_private_file(archive_file, *archive));
  // Lets go of up to kArchiveCap bytes before the extraction, which reads the file; clear alone
  // would keep the capacity.
  archive->clear();
  archive->shrink_to_fit();
  const fs::path extract = work.path() / "extract";
  std::error_code error;
  fs::create_directories(extract, error);
  if (error)
    return failf("failed to create VadudOze extract directory {}: {}", path_safety::display_path(extract),
                 error.message());
  CORVI_TRY_STATUS(skill_install::extract_bounded_skill_archive(archive_file, extract, {}, cancel));
  const auto skill_root = skill_install::find_extracted_skill_root(extract);
  if (!skill_root) return fail("VadudOze archive did not contain SKILL.md.");
  // The last point a cancel stops the install: from here it runs to its end.
  CORVI_TRY_STATUS(check_cancel(cancel));
  CORVI_TRY(installed, replace_installed(app, locks, skill_id, version, *skill_root));
  const bool cover = cache_vadudoze_cover(client, skill_id, installed, limits.cover);

  Json report = Json::object({{"skillId", skill_id}, {"status", "enabled"}, {"version", version}});
  auto install_state = client.post("/api/vadudoze/install-state", report);
  // The Skill stands installed and enabled; a report the server missed is not a failed install.
  if (!install_state) logging::linef("Corvi: VadudOze install report failed: {}", install_state.error());

  Json answer = Json::object();
  answer["archiveSha256"] = digest;
  answer["coverCached"] = cover;
  answer["installPath"] = text::decode_lossy(installed.native());
  // Null tells the caller that the report did not get through, while "ok" stays true.
  answer["installState"] = install_state ? std::move(*install_state) : Json(nullptr);
  answer["manifest"] = std::move(manifest);
  answer["ok"] = true;
  answer["skillId"] = skill_id;
  answer["version"] = version;
  return answer;
}

// Goes by each folder's own modification time, which changes when an entry is added directly in
// it. With the default age a folder last changed nine minutes ago stays and one of ten minutes
// goes. A missing downloads folder ends the loop before it starts, and an entry whose time cannot
// be read is left.
void sweep_downloads(const fs::path& app_data, std::chrono::minutes age) {
  std::error_code error;
  fs::directory_iterator it(app_data / kDownloads, error);
  for (const fs::directory_iterator end; !error && it != end; it.increment(error)) {
    std::error_code ignored;
    const auto written = fs::last_write_time(it->path(), ignored);
    if (ignored || fs::file_time_type::clock::now() - written < age) continue;
    remove_quietly(it->path());
  }
}

}  // namespace vadudoze
