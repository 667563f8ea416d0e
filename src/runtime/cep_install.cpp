/*
 * Installs, removes, refreshes and reports on the CEP panel shipped with the app. The public calls
 * resolve the bundled folder and the extensions folder, then work on the main target and on an
 * older folder with the same bundle id. Status compares file hashes, and refresh uses that status
 * to decide whether to install. Each install copies into a hidden sibling folder and swaps it in
 * by rename. One mutex in the app's state guards the swaps and is not recursive, so the functions
 * that take it must not call each other.
 */
#include "runtime/cep_install.h"

#include <array>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/text.h"
#include "files/path_safety.h"
#include "framework/app_state.h"
#include "platform/platform.h"

namespace cep_install {
namespace fs = std::filesystem;

namespace {

// All five must exist for a folder to count as the extension. cep_file_hashes also lists them when
// they are absent.
constexpr std::array<std::string_view, 5> kRequiredFiles = {"CSXS/manifest.xml", "index.html", "main.js",
                                                            "host.jsx", "lib/CSInterface.js"};
constexpr std::string_view kLegacyFolder = "ae-cep-extension";
constexpr std::string_view kMissingBundled =
    "Could not find bundled Corvi CEP extension. Expected resources/CorviTools/ae-cep-extension with "
    "CSXS/manifest.xml, index.html, main.js, and host.jsx.";

std::string display(const fs::path& path) {
  return path_safety::display_path(path);
}

// Binary mode keeps the bytes as they are on disk, which the hashes rely on. An empty file gives
// an empty string; none means it could not be opened or read.
std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(bytes).str();
}

// An absent file, a folder in its place and an unreadable file all give the same word, so the
// result can be compared like a hash.
std::string hash_or_missing(const fs::path& path) {
  std::error_code error;
  if (!fs::is_regular_file(path, error)) return "missing";
  const auto bytes = read_text(path);
  return bytes ? crypto::sha256_hex(*bytes) : "missing";
}

// Relative names of the regular files below `folder`, links not followed.
void collect_files(const fs::path& folder, const std::string& prefix, std::vector<std::string>& out) {
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  // A folder that cannot be listed adds no names and reports nothing.
  if (error) return;
  for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return;
    // Names grow with the depth: the folder "lib" becomes the prefix, and its file is stored as
    // "lib/CSInterface.js".
    const std::string name =
        prefix.empty() ? display(it->path().filename()) : prefix + "/" + display(it->path().filename());
    std::error_code kind_error;
    // The entry's own kind is asked for, so a link to a folder is neither entered nor listed and
    // cannot lead the recursion in a circle.
    const auto status = it->symlink_status(kind_error);
    if (kind_error) continue;
    if (fs::is_directory(status)) {
      collect_files(it->path(), name, out);
    } else if (fs::is_regular_file(status)) {
      out.push_back(name);
    }
  }
}

bool exists_following_links(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

std::string now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return std::to_string(ms < 0 ? 0 : ms);
}

// A folder and everything in it, never following a link: a link in its place
// goes itself, what it points to stays.
Status remove_without_following(const fs::path& folder) {
  std::error_code error;
  const auto status = fs::symlink_status(folder, error);
  // Nothing to remove counts as success, so an uninstall can be repeated.
  if (error || !fs::exists(status)) return {};
  if (fs::is_symlink(status)) {
    fs::remove(folder, error);
  } else {
    fs::remove_all(folder, error);  // does not follow the links it meets
  }
  if (error) return fail(error.message());
  return {};
}

// Clean-up whose failure leaves only a dot-named folder behind.
void remove_quietly(const fs::path& folder) {
  [[maybe_unused]] const Status removed = remove_without_following(folder);
}

// Copies first, then swaps, so a failed copy never touches the installed panel. Both side folders
// lie in the same root as the target, which lets plain renames do the swap. For a target
// "ae-cep-extension" at 1700000000000 ms they are ".ae-cep-extension.installing-1700000000000" and
// ".ae-cep-extension.previous-1700000000000".
Status install_target(const fs::path& bundled, const fs::path& root, const fs::path& target) {
  const std::string ms = now_ms();
  const std::string name = target.has_filename() ? display(target.filename()) : std::string(kBundleId);
  const fs::path staging = root / fmt::format(".{}.installing-{}", name, ms);
  const fs::path previous = root / fmt::format(".{}.previous-{}", name, ms);
  if (const Status copied = copy_directory_recursive(bundled, staging); !copied) {
    remove_quietly(staging);
    return failf("failed to stage the Corvi CEP panel: {}", copied.error());
  }
  std::error_code error;
  bool moved_aside = false;
  // The second test catches a link whose destination is gone: the first follows it and sees
  // nothing, yet the link still occupies the name.
  if (exists_following_links(target) || fs::is_symlink(fs::symlink_status(target, error))) {
    fs::rename(target, previous, error);
    if (error) {
      remove_quietly(staging);
      return failf("failed to move the existing CEP panel {} aside: {}", display(target), error.message());
    }
    moved_aside = true;
  }
  // The rename sets the error code anew, so whatever the look at an absent target left in it does
  // not count.
  fs::rename(staging, target, error);
  if (!error) {
    // The old panel is deleted only once the new one stands. A failed deletion does not turn the
    // install into a failure.
    if (moved_aside) remove_quietly(previous);
    return {};
  }
  if (moved_aside) {
    // A separate code for the way back, so the message below still gives the reason the swap
    // failed.
    std::error_code ignored;
    fs::rename(previous, target, ignored);
  }
  remove_quietly(staging);
  return failf("failed to install the Corvi CEP panel to {}: {}", display(target), error.message());
}

// The order in the pair matters to the callers: the bundled folder first, the extensions root
// second.
Result<std::pair<fs::path, fs::path>> locations(const framework::AppHandle& app) {
  CORVI_TRY(bundled, resolve_bundled_cep_extension(app));
  CORVI_TRY(root, cep_extensions_root());
  return std::pair{std::move(bundled), std::move(root)};
}

}  // namespace

Result<fs::path> cep_extensions_root() {
  auto root = platform::cep_extensions_dir();
  if (!root) return fail("HOME is not set; cannot resolve Adobe CEP extensions directory.");
  return root;
}

Result<fs::path> resolve_bundled_cep_extension(const framework::AppHandle& app) {
  auto candidate = app.paths().resolve_resource("resources/CorviTools/ae-cep-extension");
  // A resource folder that lacks a required file is treated like an absent one, so an incomplete
  // bundle is not installed.
  if (candidate && is_valid_cep_extension_root(*candidate)) return candidate;
  return fail(std::string(kMissingBundled));
}

bool is_valid_cep_extension_root(const fs::path& folder) {
  for (std::string_view file : kRequiredFiles)
    if (!exists_following_links(folder / file)) return false;
  return true;
}

// Scans the text for the first ExtensionBundleId instead of parsing XML. From ExtensionBundleId =
// "com.example.panel" it skips the name, the spaces and the equals sign, then takes the text up to
// the matching quote. Single quotes work too. If that first mention is not followed by an equals
// sign and a closed, non-blank value, the result is none, and later mentions are not tried.
std::optional<std::string> read_extension_bundle_id(const fs::path& folder) {
  const auto manifest = read_text(folder / "CSXS" / "manifest.xml");
  if (!manifest || !text::is_valid_utf8(*manifest)) return std::nullopt;
  std::string_view rest = *manifest;
  const auto at = rest.find("ExtensionBundleId");
  if (at == std::string_view::npos) return std::nullopt;
  rest = text::trim(rest.substr(at + std::string_view("ExtensionBundleId").size()));
  // Trimming both ends is harmless here: only the start is read.
  if (rest.empty() || rest.front() != '=') return std::nullopt;
  rest = text::trim(rest.substr(1));
  if (rest.empty() || (rest.front() != '"' && rest.front() != '\'')) return std::nullopt;
  const char quote = rest.front();
  rest.remove_prefix(1);
  const auto close = rest.find(quote);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view value = text::trim(rest.substr(0, close));
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

// Takes the first line that has the marker and, after it, a double-quoted text; a line with the
// marker alone is passed over.
std::string read_cep_bridge_version(const fs::path& folder) {
  const auto script = read_text(folder / "main.js");
  if (!script) return "unknown";
  std::istringstream lines(*script);
  for (std::string line; std::getline(lines, line);) {
    const auto marker = line.find("CEP_BRIDGE_VERSION");
    if (marker == std::string::npos) continue;
    const auto open = line.find('"', marker);
    if (open == std::string::npos) continue;
    const auto close = line.find('"', open + 1);
    if (close == std::string::npos) continue;
    // In const CEP_BRIDGE_VERSION = "1.4.0"; the quotes stand at 27 and 33, so 5 characters are
    // taken from 28.
    return line.substr(open + 1, close - open - 1);
  }
  return "unknown";
}

Json cep_file_hashes(const fs::path& folder) {
  // The required files go in first, and unlike the walk below this hashing follows links, so a
  // required file that is a link still gets its hash. try_emplace then leaves those entries alone.
  std::map<std::string, std::string> hashes;
  for (std::string_view file : kRequiredFiles)
    hashes[std::string(file)] = hash_or_missing(folder / file);
  std::vector<std::string> files;
  collect_files(folder, "", files);
  for (const std::string& file : files)
    hashes.try_emplace(file, hash_or_missing(folder / file));
  Json out = Json::object();
  for (auto& [name, hash] : hashes)
    out[name] = std::move(hash);
  return out;
}

Json target_status(const fs::path& folder, const Json& bundled_hashes) {
  const Json hashes = cep_file_hashes(folder);
  const bool valid = is_valid_cep_extension_root(folder);
  // An incomplete folder never matches, and the loop below is then skipped.
  bool matches = valid;
  // Every shipped file counts, the page and its library script too: an update
  // that changes only those must still reach the installed copy.
  for (auto it = bundled_hashes.begin(); matches && it != bundled_hashes.end(); ++it) {
    // The comparison runs one way, from the bundled names. A target with the same seven files plus
    // one of its own still matches; one changed or absent file ends the match.
    const auto found = hashes.find(it.key());
    matches = found != hashes.end() && *found == it.value();
  }
  const auto bundle_id = read_extension_bundle_id(folder);
  return {{"bundleId", bundle_id ? Json(*bundle_id) : Json(nullptr)},
          {"exists", valid},
          {"hashes", hashes},
          {"matchesBundled", matches},
          {"path", display(folder)},
          {"version", read_cep_bridge_version(folder)}};
}

std::vector<fs::path> legacy_duplicates(const fs::path& root, const std::optional<std::string>& bundle_id) {
  // Without a bundled id there is nothing to prove that the old folder is the same extension, so
  // it is left alone.
  if (!bundle_id) return {};
  const fs::path legacy = root / kLegacyFolder;
  std::error_code error;
  if (!fs::is_directory(legacy, error)) return {};
  // An old folder whose id cannot be read compares as none and so differs from the known id.
  if (read_extension_bundle_id(legacy) != bundle_id) return {};
  return {legacy};
}

// Only reads the disk; action is copied into the answer and changes nothing else. Callers that
// need a steady picture hold the installer mutex.
Json cep_status_at(const fs::path& bundled, const fs::path& root, std::optional<std::string_view> action) {
  const Json bundled_hashes = cep_file_hashes(bundled);
  const auto bundle_id = read_extension_bundle_id(bundled);
  const Json primary = target_status(root / kBundleId, bundled_hashes);
  Json targets = Json::array({primary});
  Json legacy_paths = Json::array();
  for (const fs::path& legacy : legacy_duplicates(root, bundle_id)) {
    Json status = target_status(legacy, bundled_hashes);
    status["legacyDuplicate"] = true;
    targets.push_back(std::move(status));
    legacy_paths.push_back(display(legacy));
  }
  // Only the main folder decides this. With just an old duplicate on disk, installed is false
  // while legacyDuplicates has an entry, a case refresh_cep_at relies on.
  const bool installed = primary.at("exists") == true;
  // Healthy needs the main folder and a match in every target, so one outdated duplicate is enough
  // to make it false.
  bool healthy = installed;
  for (const Json& target : targets)
    healthy = healthy && target.at("matchesBundled") == true;
  return {{"action", action ? Json(std::string(*action)) : Json(nullptr)},
          {"availableVersion", nullptr},
          {"bundleId", bundle_id ? Json(*bundle_id) : Json(nullptr)},
          {"bundledHashes", bundled_hashes},
          {"bundledPath", display(bundled)},
          {"bundledVersion", read_cep_bridge_version(bundled)},
          {"installed", installed},
          {"installedHealthy", healthy},
          {"installedTargets", std::move(targets)},
          {"installedVersion", primary.at("version")},
          {"legacyDuplicates", std::move(legacy_paths)},
          {"managedByBackend", false},
          {"platform", platform::os_name()},
          {"source", "Corvi bundled resource"},
          {"targetRoot", display(root)},
          {"updatePolicy", "bundled-only"}};
}

namespace {

// The caller holds the installer mutex; refresh_cep_at calls this with the lock already taken,
// which is why the locking sits outside.
Status install_unlocked(const fs::path& bundled, const fs::path& root) {
  std::error_code error;
  fs::create_directories(root, error);
  if (error) return failf("failed to create CEP extensions directory {}: {}", display(root), error.message());
  std::vector<fs::path> targets = {root / kBundleId};
  // Old duplicates are overwritten with the bundled panel and not deleted, so both folders end up
  // with the same files.
  for (fs::path& legacy : legacy_duplicates(root, read_extension_bundle_id(bundled)))
    targets.push_back(std::move(legacy));
  // The first failure ends the loop; targets already swapped keep the new panel.
  for (const fs::path& target : targets)
    CORVI_TRY_STATUS(install_target(bundled, root, target));
  return {};
}

}  // namespace

Status install_cep_at(std::mutex& installer, const fs::path& bundled, const fs::path& root) {
  const std::lock_guard lock(installer);
  return install_unlocked(bundled, root);
}

Status uninstall_cep_at(std::mutex& installer, const fs::path& bundled, const fs::path& root) {
  const std::lock_guard lock(installer);
  std::vector<fs::path> targets = {root / kBundleId};
  // The bundled folder is needed here only for its id, which tells whether the old folder belongs
  // to this extension.
  for (fs::path& legacy : legacy_duplicates(root, read_extension_bundle_id(bundled)))
    targets.push_back(std::move(legacy));
  for (const fs::path& target : targets) {
    if (const Status removed = remove_without_following(target); !removed)
      return failf("failed to uninstall CEP extension {}: {}", display(target), removed.error());
  }
  return {};
}

Status copy_directory_recursive(const fs::path& source, const fs::path& destination) {
  std::error_code error;
  fs::create_directories(destination, error);
  if (error) return failf("failed to create {}: {}", display(destination), error.message());
  fs::directory_iterator entries(source, error);
  if (error) return failf("failed to read {}: {}", display(source), error.message());
  for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return failf("failed to read directory entry in {}: {}", display(source), error.message());
    const fs::path from = it->path();
    const fs::path to = destination / from.filename();
    // Links are neither files nor folders by this status, so they are left out of the copy, and
    // the recursion stays inside the source.
    const auto status = it->symlink_status(error);
    if (error) return failf("failed to inspect {}: {}", display(from), error.message());
    if (fs::is_regular_file(status)) {
      fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
      if (error) return failf("failed to copy {} to {}: {}", display(from), display(to), error.message());
    } else if (fs::is_directory(status)) {
      CORVI_TRY_STATUS(copy_directory_recursive(from, to));
    }
  }
  // A failed increment turns the iterator into the end one, which leaves the loop before the check
  // inside it can run. Without this line a partly read folder would pass as a full copy.
  if (error) return failf("failed to read directory entry in {}: {}", display(source), error.message());
  return {};
}

// True means the files were installed anew; false means nothing had to be done. The lock spans the
// status and the install, so the decision still holds when the swap begins.
Result<bool> refresh_cep_at(std::mutex& installer, const fs::path& bundled, const fs::path& root) {
  const std::lock_guard lock(installer);
  const Json status = cep_status_at(bundled, root, std::nullopt);
  // A panel the user does not have is not put in place. An old duplicate alone is enough to go on,
  // and the install then adds the main folder too.
  if (status.at("installed") != true && status.at("legacyDuplicates").empty()) return false;
  if (status.at("installedHealthy") == true) return false;
  CORVI_TRY_STATUS(install_unlocked(bundled, root));
  return true;
}

namespace {

// The mutex lives in the app's shared State, so status, install, uninstall and refresh all wait on
// the same one.
std::mutex& installer(const framework::AppHandle& app) {
  return framework::state_or_default<State>(app)->installer;
}

}  // namespace

Result<Json> cep_status(const framework::AppHandle& app) {
  CORVI_TRY(where, locations(app));
  // Not in the middle of another call's swap.
  const std::lock_guard lock(installer(app));
  return cep_status_at(where.first, where.second, std::nullopt);
}

Result<Json> install_cep(const framework::AppHandle& app) {
  CORVI_TRY(where, locations(app));
  // install_cep_at takes the mutex itself; locking it here as well would deadlock. On failure the
  // error is returned and no status is built.
  CORVI_TRY_STATUS(install_cep_at(installer(app), where.first, where.second));
  return cep_status_at(where.first, where.second, "installed");
}

Result<Json> uninstall_cep(const framework::AppHandle& app) {
  CORVI_TRY(where, locations(app));
  CORVI_TRY_STATUS(uninstall_cep_at(installer(app), where.first, where.second));
  // The status is taken from the disk after the removal, so it shows what is really left.
  return cep_status_at(where.first, where.second, "uninstalled");
}

Result<bool> refresh_installed_cep_before_runtime(const framework::AppHandle& app) {
  CORVI_TRY(where, locations(app));
  // The locations are resolved before the lock is taken, so a missing bundle or HOME fails without
  // waiting for another call.
  return refresh_cep_at(installer(app), where.first, where.second);
}

}  // namespace cep_install
