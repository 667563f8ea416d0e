#pragma once
// Minisign signatures of update packages: the public key and the signature as
// the release service and the build carry them (Base64 of the minisign files),
// checked with Ed25519 over the file itself or over its BLAKE2b-512 hash.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace updater_signature {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // signed over the BLAKE2b-512 hash of the file
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};  // over signature and trusted comment
};

// Base64 of the two-line public-key file (comment, then key line).
Result<PublicKey> parse_public_key(std::string_view base64_file);
// Base64 of the four-line signature file.
Result<Signature> parse_signature(std::string_view base64_file);

// What a release's trusted comment binds the package to. The release tool
// writes the comment as tab-separated "name:value" fields:
// "timestamp:<seconds>\tfile:<name>\tversion:<version>\ttarget:<os>-<arch>".
struct SignedRelease {
  std::string version;
  std::string target;
};
// The version and target fields of a trusted comment; other fields are
// ignored, a missing, empty or repeated version or target fails.
Result<SignedRelease> parse_trusted_comment(std::string_view comment);

// Reads `file` and checks `signature` over it with `key`; also checks the
// trusted comment, so a comment moved from another signature fails.
Status verify_file(const PublicKey& key, const Signature& signature, const std::filesystem::path& file);

}  // namespace updater_signature
