/*
 * Reads public keys and signatures in minisign's file format, each wrapped in one more layer of
 * Base64, and checks a file against them with libsodium. Parsing only checks the layout; nothing
 * is proven until the file is verified, first the trusted comment and then the contents. Reading
 * the version and target out of a trusted comment does no cryptography, so those values mean
 * something only once the same signature has been verified.
 */
#include "framework/updater_signature.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/unique_fd.h"

namespace updater_signature {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
// The trailing space belongs to the prefix: its length is cut off to get the comment text, which
// must match the signed bytes exactly.
constexpr std::string_view kTrusted = "trusted comment: ";

Status ensure_sodium() {
  // The static runs the initialisation once, even with several threads calling. libsodium returns
  // 1 when it was already initialised, so only a negative result is a failure.
  static const int initialised = sodium_init();
  if (initialised < 0) return fail("the signature library could not start");
  return {};
}

Result<std::vector<std::uint8_t>> base64(std::string_view text, std::string_view what) {
  // Room for every full group of four characters plus one partial group: 56 characters get 45
  // bytes, of which a key line fills 42. The vector is cut to the decoded length afterwards.
  std::vector<std::uint8_t> bytes(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  // No characters are set to be ignored and no end pointer is passed, so a space, a line break or
  // anything else after the Base64 makes the whole text fail.
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return failf("{} is not Base64", what);
  }
  bytes.resize(length);
  return bytes;
}

// The file's lines, without their line ends.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (end == text.npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, std::span<const std::uint8_t> from) {
  // Takes N bytes without checking that `from` holds them; callers compare the decoded length
  // first.
  std::copy_n(from.begin(), N, out.begin());
}

std::string errno_text() {
  return std::generic_category().message(errno);
}

Status verify(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t> message) {
  if (crypto_sign_verify_detached(signature.signature.data(), message.data(), message.size(),
                                  key.key.data()) != 0) {
    return fail("the package's signature does not match it");
  }
  return {};
}

// Hashes the file in blocks of 1 MiB, so memory use does not grow with the package. The signature
// is checked over the 64-byte BLAKE2b hash, not over the file's bytes.
Status verify_prehashed(const PublicKey& key, const Signature& signature, int fd) {
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<std::uint8_t> block(std::size_t{1} << 20);
  for (;;) {
    const ssize_t got = ::read(fd, block.data(), block.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return failf("cannot read the package: {}", errno_text());
    if (got == 0) break;
    crypto_generichash_update(&state, block.data(), static_cast<std::size_t>(got));
  }
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
  crypto_generichash_final(&state, hash.data(), hash.size());
  return verify(key, signature, hash);
}

// This kind of signature covers the file's bytes themselves, and the check needs them as one
// contiguous range, so the file is mapped instead of read into memory.
Status verify_whole(const PublicKey& key, const Signature& signature, int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return failf("cannot read the package: {}", errno_text());
  const auto size = static_cast<std::size_t>(info.st_size);
  // mmap refuses a length of zero, so an empty file is checked as an empty message.
  if (size == 0) return verify(key, signature, {});
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (mapped == MAP_FAILED) return failf("cannot read the package: {}", errno_text());
  const Status verified = verify(key, signature, {static_cast<const std::uint8_t*>(mapped), size});
  ::munmap(mapped, size);
  return verified;
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view base64_file) {
  CORVI_TRY_STATUS(ensure_sodium());
  CORVI_TRY(file, base64(base64_file, "the public key"));
  const auto file_lines = lines({reinterpret_cast<const char*>(file.data()), file.size()});
  if (file_lines.size() < 2 || !file_lines[0].starts_with(kUntrusted))
    return fail("the public key is not a minisign public-key file");
  CORVI_TRY(line, base64(file_lines[1], "the public key's key line"));
  // 42 bytes are the two algorithm letters, an 8-byte key id and the 32-byte key, hence the
  // offsets 2 and 10 below.
  if (line.size() != 42 || line[0] != 'E' || line[1] != 'd')
    return fail("the public key is not an Ed25519 minisign key");
  PublicKey key;
  copy_into(key.key_id, std::span(line).subspan(2));
  copy_into(key.key, std::span(line).subspan(10));
  return key;
}

Result<Signature> parse_signature(std::string_view base64_file) {
  CORVI_TRY_STATUS(ensure_sodium());
  CORVI_TRY(file, base64(base64_file, "the signature"));
  const auto file_lines = lines({reinterpret_cast<const char*>(file.data()), file.size()});
  if (file_lines.size() < 4 || !file_lines[0].starts_with(kUntrusted) || !file_lines[2].starts_with(kTrusted))
    return fail("the signature is not a minisign signature file");
  CORVI_TRY(line, base64(file_lines[1], "the signature line"));
  // 74 bytes are two letters, the 8-byte key id and the 64-byte signature. "Ed" signs the file
  // itself, "ED" its hash, and that letter later picks the way the file is verified.
  if (line.size() != 74 || line[0] != 'E' || (line[1] != 'd' && line[1] != 'D'))
    return fail("the signature is not an Ed25519 minisign signature");
  CORVI_TRY(global, base64(file_lines[3], "the trusted comment's signature"));
  if (global.size() != 64) return fail("the trusted comment's signature has the wrong length");
  Signature signature;
  signature.prehashed = line[1] == 'D';
  copy_into(signature.key_id, std::span(line).subspan(2));
  copy_into(signature.signature, std::span(line).subspan(10));
  signature.trusted_comment = std::string(file_lines[2].substr(kTrusted.size()));
  copy_into(signature.global_signature, global);
  return signature;
}

Result<SignedRelease> parse_trusted_comment(std::string_view comment) {
  SignedRelease release;
  bool has_version = false;
  bool has_target = false;
  while (!comment.empty()) {
    const std::size_t end = std::min(comment.find('\t'), comment.size());
    const std::string_view field = comment.substr(0, end);
    // The last field has no tab after it; the inner minimum then removes just what is left.
    comment.remove_prefix(std::min(end + 1, comment.size()));
    const std::size_t colon = field.find(':');
    // Only the first colon separates, so a value may contain more of them. Fields without a colon
    // or with another name are skipped.
    if (colon == std::string_view::npos) continue;
    const std::string_view name = field.substr(0, colon);
    const std::string_view value = field.substr(colon + 1);
    bool* seen = name == "version" ? &has_version : name == "target" ? &has_target : nullptr;
    if (seen == nullptr) continue;
    // A repeated field is an error, so the result never depends on which of two values would win.
    if (*seen) return failf("the signature's trusted comment names its {} twice", name);
    if (value.empty()) return failf("the signature's trusted comment names an empty {}", name);
    *seen = true;
    (name == "version" ? release.version : release.target) = std::string(value);
  }
  if (!has_version) return fail("the signature's trusted comment names no version");
  if (!has_target) return fail("the signature's trusted comment names no target");
  return release;
}

Status verify_file(const PublicKey& key, const Signature& signature, const std::filesystem::path& file) {
  CORVI_TRY_STATUS(ensure_sodium());
  // Compared first so that a package signed with a different key gets its own message instead of a
  // mismatch.
  if (signature.key_id != key.key_id) return fail("the package was signed with another key");
  // The second signature covers the 64 bytes of the first followed by the comment text without its
  // prefix, which ties the comment to this one signature.
  std::vector<std::uint8_t> commented(signature.signature.begin(), signature.signature.end());
  commented.insert(commented.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), commented.data(), commented.size(),
                                  key.key.data()) != 0) {
    return fail("the signature's trusted comment does not match it");
  }
  // Opened once, with all reading done through this descriptor; a link as the last part of the
  // path makes the open fail.
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return failf("cannot read the package: {}", errno_text());
  return signature.prehashed ? verify_prehashed(key, signature, fd.get())
                             : verify_whole(key, signature, fd.get());
}

}  // namespace updater_signature
