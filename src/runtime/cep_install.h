#pragma once
// The After Effects panel: the copy in the application resources is installed
// into the user's CEP extensions folder by a staged copy and a swap of
// renames, compared with installed copies by file hashes, uninstalled, and
// refreshed once at start-up when an installed copy is stale. Blocking file
// work; installs, uninstalls, refreshes and status reads hold the installer
// lock of the application's state, so they run one at a time.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json_policy.h"
#include "common/result.h"
#include "framework/app.h"

namespace cep_install {

// What the panel's installer holds for the life of the application.
struct State {
  // Installs, uninstalls and refreshes touch the same folders: one at a time.
  std::mutex installer;
};

// The folder name of the installed panel, and its manifest's bundle id.
inline constexpr std::string_view kBundleId = "com.corvi.ae.panel";

Result<std::filesystem::path> cep_extensions_root();
// The resource panel, when it is a complete panel.
Result<std::filesystem::path> resolve_bundled_cep_extension(const framework::AppHandle& app);

// All five required files exist (links followed).
bool is_valid_cep_extension_root(const std::filesystem::path& folder);
// The ExtensionBundleId attribute of CSXS/manifest.xml, read as text.
std::optional<std::string> read_extension_bundle_id(const std::filesystem::path& folder);
// The quoted text of the first usable CEP_BRIDGE_VERSION line of main.js, else "unknown".
std::string read_cep_bridge_version(const std::filesystem::path& folder);
// SHA-256 (or "missing") of the required files and of every other regular file
// below the folder, links skipped, keyed by relative name in byte order.
Json cep_file_hashes(const std::filesystem::path& folder);

// One installed folder compared with the resource panel's hashes.
Json target_status(const std::filesystem::path& folder, const Json& bundled_hashes);
// The legacy "ae-cep-extension" folder when its manifest names the same bundle.
std::vector<std::filesystem::path> legacy_duplicates(const std::filesystem::path& root,
                                                     const std::optional<std::string>& bundle_id);
// The panel status; `action` is null, "installed" or "uninstalled".
Json cep_status_at(const std::filesystem::path& bundled, const std::filesystem::path& root,
                   std::optional<std::string_view> action);
// These three hold `installer` throughout.
Status install_cep_at(std::mutex& installer, const std::filesystem::path& bundled,
                      const std::filesystem::path& root);
Status uninstall_cep_at(std::mutex& installer, const std::filesystem::path& bundled,
                        const std::filesystem::path& root);
// Reinstalls when a copy is installed (or a legacy one exists) and not every
// copy matches; true when it reinstalled.
Result<bool> refresh_cep_at(std::mutex& installer, const std::filesystem::path& bundled,
                            const std::filesystem::path& root);
// Regular files and folders only; links and other kinds are neither copied nor followed.
Status copy_directory_recursive(const std::filesystem::path& source,
                                const std::filesystem::path& destination);

// The commands' bodies: status, install then status, uninstall then status.
Result<Json> cep_status(const framework::AppHandle& app);
Result<Json> install_cep(const framework::AppHandle& app);
Result<Json> uninstall_cep(const framework::AppHandle& app);

// refresh_cep_at on the resource panel and the user's extensions folder.
Result<bool> refresh_installed_cep_before_runtime(const framework::AppHandle& app);

}  // namespace cep_install
