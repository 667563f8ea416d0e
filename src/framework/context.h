#pragma once
// The application context: the built-in, read-only description an application
// is built with (identity, its windows, the content security policy, the
// deep-link scheme, the updater settings, the permission set and the embedded
// interface assets). The application fills it; the framework only reads it.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "framework/assets.h"
#include "framework/permission_set.h"
#include "framework/window.h"

namespace framework {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;  // after "-", empty when none
  std::string build;        // after "+", empty when none
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// "MAJOR.MINOR.PATCH" with optional "-pre" and "+build"; numbers without
// leading zeros. Fails with "invalid version `<text>`: <cause>".
Result<SemanticVersion> parse_semantic_version(std::string_view text);

struct PackageInfo {
  std::string product_name;
  std::string version;
  SemanticVersion semantic_version;
  std::string identifier;  // reverse-DNS bundle identifier
  std::string description;
  std::string executable_name;
};

// The content security policy: directives with their sources, in the order
// they are sent.
struct SecurityPolicy {
  std::vector<std::pair<std::string, std::vector<std::string>>> directives;

  // The header value: "directive src src; directive src ...", with
  // `extra_script_sources` appended to script-src.
  std::string header(std::span<const std::string_view> extra_script_sources = {}) const;
};

struct DeepLinkConfig {
  std::vector<std::string> schemes;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // URLs with {{target}}, {{arch}} and {{current_version}}
  std::string pubkey;                  // Base64 of the minisign public-key file; empty when unset
};

// The scheme and host the application's own pages are served from, and the
// scheme the page bridge calls commands over.
inline constexpr std::string_view kAssetScheme = "app";
inline constexpr std::string_view kAppOrigin = "app://localhost";
inline constexpr std::string_view kIpcScheme = "ipc";

struct Context {
  PackageInfo package;
  std::vector<WindowConfig> windows;  // created at start-up, in order
  SecurityPolicy security_policy;
  DeepLinkConfig deep_link;
  UpdaterConfig updater;
  std::optional<Icon> default_window_icon;
  PermissionSet permissions;
  AssetTable assets;
};

}  // namespace framework
