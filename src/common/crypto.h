#pragma once
// SHA-256 and random bytes on OpenSSL. Nothing here throws: running out of
// memory aborts, and the random source reports a failure as a Result.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace crypto {

// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::string_view bytes);
  void update(const std::uint8_t* data, std::size_t size);
  // The digest as 64 lower-case hexadecimal characters; the state is spent afterwards.
  std::string finish_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// SHA-256 of `bytes` as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

// Bytes from the operating system's cryptographic generator.
Result<std::vector<std::uint8_t>> random_bytes(std::size_t count);

// `count` characters drawn uniformly from A-Z, a-z and 0-9.
Result<std::string> random_alphanumeric(std::size_t count);

// Lower-case hexadecimal text of `bytes`.
std::string to_hex(const std::uint8_t* data, std::size_t size);

// Standard Base64 with padding.
std::string base64(std::string_view bytes);

}  // namespace crypto
