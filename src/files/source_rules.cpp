/*
 * Decides by path alone which files may leave their place: an answer is either the text of a
 * refusal or nullopt for consent. The folders are resolved once into a Places value, which is then
 * passed to each path check along with a source that must already be canonical, since the
 * comparison follows no links. The name check is separate and needs no Places.
 */
#include "files/source_rules.h"

#include <array>
#include <string_view>
#include <system_error>

#include "common/text.h"
#include "files/path_safety.h"

namespace source_rules {
namespace fs = std::filesystem;

namespace {

bool inside_or_equal(const fs::path& path, const fs::path& folder) {
  return path_safety::path_starts_with(path, folder);
}

// Turns every failure into nullopt, a folder that does not exist included; the rule for that
// folder is then skipped.
std::optional<fs::path> canonical(const Result<fs::path>& path) {
  if (!path) return std::nullopt;
  std::error_code error;
  fs::path found = fs::canonical(*path, error);
  if (error) return std::nullopt;
  return found;
}

}  // namespace

Places places(const Result<fs::path>& home, const Result<fs::path>& app_data) {
  return {.home = canonical(home), .app_data = canonical(app_data)};
}

std::optional<std::string> refusal(const fs::path& source, const Places& places) {
  for (const char* system : {"/proc", "/sys", "/dev"}) {
    if (inside_or_equal(source, system))
      return "Files of the system folders /proc, /sys and /dev cannot be copied or attached.";
  }
  // By the folder itself, not by where it lies: a data folder outside any
  // hidden folder is as private.
  if (places.app_data && inside_or_equal(source, *places.app_data)) {
    // Consent here returns before the home rules, so attachments stay usable when the data folder
    // itself lies in a hidden folder of home.
    for (std::string_view media : {"attachments", "generated"}) {
      if (inside_or_equal(source, *places.app_data / media)) return std::nullopt;
    }
    return "The application's own data cannot be copied or attached, only its attachments and generated "
           "media.";
  }
  // Home itself must leave here: its relative path is ".", which the leading dot test below would
  // take for hidden.
  if (!places.home || !inside_or_equal(source, *places.home) || source == *places.home) return std::nullopt;
  const fs::path relative = source.lexically_relative(*places.home);
  auto part = relative.begin();
  if (*part == ".corvi-files") {
    // The bare folder has no second part and is refused; ~/.corvi-files/skills/a has "skills" and
    // passes.
    if (++part != relative.end()) {
      for (std::string_view read : {"skills", "builtin", "cache"}) {
        if (*part == read) return std::nullopt;
      }
    }
    return "Only the Skills, built-ins and caches of ~/.corvi-files can be copied or attached.";
  }
  // Just the first part below home counts: ~/.ssh/config is refused, ~/work/.git/config is not.
  if (part->native().starts_with('.'))
    return "Copy sources inside hidden folders of the home folder are not allowed.";
  return std::nullopt;
}

std::optional<std::string> name_refusal(const fs::path& name) {
  static constexpr std::array<std::string_view, 9> kKeyNames{
      "id_rsa",        "id_dsa",      "id_ecdsa",         "id_ed25519",     "id_ecdsa_sk",
      "id_ed25519_sk", "credentials", "credentials.json", "authorized_keys"};
  static constexpr std::array<std::string_view, 10> kKeyExtensions{
      ".pem", ".key", ".p12", ".pfx", ".ppk", ".jks", ".keystore", ".kdbx", ".keychain", ".gpg"};
  const std::string text = text::ascii_lower(name.filename().native());
  if (text.starts_with('.')) return "Hidden files cannot be attached.";
  // Only the last extension is compared, in lower case: "Server.PEM" gives ".pem" and is refused,
  // "a.pem.txt" gives ".txt".
  const std::string extension = text::ascii_lower(name.filename().extension().native());
  for (std::string_view known : kKeyNames) {
    if (text == known) return "Keys and credentials files cannot be attached.";
  }
  for (std::string_view known : kKeyExtensions) {
    if (extension == known) return "Keys and credentials files cannot be attached.";
  }
  return std::nullopt;
}

}  // namespace source_rules
