#pragma once

// The VadudOze catalogue's routes on Corvi-Server, and the version the
// catalogue and the release check assume when none is given. The catalogue
// reads (backend) and the Skill install (skills) build their paths here.
#include <string>
#include <string_view>

namespace vadudoze_routes {

inline constexpr std::string_view kBaselineVersion = "0.1.0";

inline constexpr std::string_view kCatalog = "/api/vadudoze/catalog";
inline constexpr std::string_view kSyncCheck = "/api/vadudoze/sync-check";

// One Skill, "/api/vadudoze/skills/<id>"; the id already checked as a path segment.
inline std::string skill(std::string_view id) {
  return std::string("/api/vadudoze/skills/").append(id);
}

// The Skill's version list, queried with the application's version.
inline std::string versions(std::string_view id) {
  return skill(id) + "/versions";
}

// One version of the Skill, both segments already checked.
inline std::string version(std::string_view id, std::string_view version) {
  return versions(id).append("/").append(version);
}

inline std::string manifest(std::string_view id, std::string_view version_name) {
  return version(id, version_name) + "/manifest";
}

inline std::string download(std::string_view id, std::string_view version_name) {
  return version(id, version_name) + "/download";
}

}  // namespace vadudoze_routes
