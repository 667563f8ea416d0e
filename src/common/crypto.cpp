/*
 * Hashes with SHA-256, draws random bytes and renders bytes as hex or Base64, using OpenSSL for
 * all but the hex. sha256_hex() runs the whole Sha256 sequence: the constructor starts the digest,
 * update() feeds it and finish_hex() ends it. Failing to set up a hash aborts the process, while a
 * failing random source comes back as a Result that random_alphanumeric() passes on to its caller.
 */
#include "common/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "common/log.h"

namespace crypto {
namespace {

[[noreturn]] void abort_with(std::string_view what) {
  logging::linef("fatal: {}", what);
  std::abort();
}

// Reading OpenSSL's configuration file cost more than the rest of a short
// program's run, and neither hashing nor random bytes need anything from it;
// TLS loads it for itself (see http.cpp).
void skip_configuration_file() {
  // The static makes this run once, even with several threads arriving together. It has to precede
  // other OpenSSL work here, because the library's automatic initialisation would otherwise load
  // the file.
  static const bool done = OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
  (void)done;
}

// Fetched once rather than looked up on every digest.
const EVP_MD* sha256_method() {
  static const EVP_MD* const method = [] {
    skip_configuration_file();
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (fetched == nullptr) abort_with("OpenSSL offers no SHA-256");
    return fetched;
  }();
  return method;
}

std::string openssl_error_text() {
  // Takes the oldest entry off this thread's error queue, so a second call would describe the next
  // one.
  const unsigned long code = ERR_get_error();
  if (code == 0) return "no error recorded";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace

struct Sha256::State {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(context); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  if (state_->context == nullptr) abort_with("out of memory for a SHA-256 state");
  if (EVP_DigestInit_ex(state_->context, sha256_method(), nullptr) != 1) {
    abort_with("SHA-256 could not start: " + openssl_error_text());
  }
}

Sha256::~Sha256() = default;
// A moved-from hash has a null state_, so it may only be destroyed or assigned to; update() and
// finish_hex() dereference the pointer unchecked.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
  update(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

void Sha256::update(const std::uint8_t* data, std::size_t size) {
  EVP_DigestUpdate(state_->context, data, size);
}

std::string Sha256::finish_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(state_->context, digest, &length);
  return to_hex(digest, length);
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.finish_hex();
}

Result<std::vector<std::uint8_t>> random_bytes(std::size_t count) {
  skip_configuration_file();
  std::vector<std::uint8_t> bytes(count);
  for (std::size_t done = 0; done < count;) {
    // RAND_bytes() takes an int length, so a larger request is filled in several chunks.
    const int chunk = static_cast<int>(std::min<std::size_t>(count - done, INT_MAX));
    if (RAND_bytes(bytes.data() + done, chunk) != 1) {
      return failf("the system random generator failed: {}", openssl_error_text());
    }
    done += static_cast<std::size_t>(chunk);
  }
  return bytes;
}

Result<std::string> random_alphanumeric(std::size_t count) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Rejection sampling keeps the draw uniform: 62 * 4 = 248 is the largest multiple below 256.
  std::string out;
  out.reserve(count);
  while (out.size() < count) {
    // Eight spare bytes usually cover the rejected ones: for 32 characters it draws 40 bytes, of
    // which about 1 in 32 is dropped. If too few survive, the loop draws again for the rest.
    CORVI_TRY(bytes, random_bytes(count - out.size() + 8));
    for (std::uint8_t byte : bytes) {
      // Byte 247 maps to index 61, the last character. Letting 248 to 255 through would wrap to
      // indexes 0 to 7 and favour A to H.
      if (byte >= 248) continue;
      out.push_back(kAlphabet[byte % kAlphabet.size()]);
      if (out.size() == count) break;
    }
  }
  return out;
}

std::string to_hex(const std::uint8_t* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(size * 2, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0F];
  }
  return out;
}

std::string base64(std::string_view bytes) {
  // Every started group of 3 bytes becomes 4 characters, so 4 bytes need 8. EVP_EncodeBlock() also
  // writes a closing NUL, which lands on the string's own terminator and is not in the returned
  // count.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

}  // namespace crypto
