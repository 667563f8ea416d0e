#pragma once
// What may be carried out of its place into a conversation: the sources the
// agent may copy into a folder it reads, and the files a paste may attach.
// Nothing in a hidden folder directly below home (keys, mail, browser
// profiles), nothing of the application's own data wherever that folder lies
// (sessions, stores) but its media folders, nothing of ~/.corvi-files but
// what the agent reads there anyway (its Skills, built-ins and caches; never
// the registry, plugins, settings or account state), and nothing from /proc,
// /sys or /dev.

#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"

namespace source_rules {

// The folders the rules are about, in canonical form; each left out when unknown.
struct Places {
  std::optional<std::filesystem::path> home;
  std::optional<std::filesystem::path> app_data;
};

// The application's home and data folders, as its paths give them.
Places places(const Result<std::filesystem::path>& home, const Result<std::filesystem::path>& app_data);

// Why the canonical path `source` may not be carried out, or nothing when it may.
std::optional<std::string> refusal(const std::filesystem::path& source, const Places& places);

// Why a file named `name` may not be attached by a paste (a hidden file, a
// key, a key store or a credentials file), or nothing when it may.
std::optional<std::string> name_refusal(const std::filesystem::path& name);

}  // namespace source_rules
