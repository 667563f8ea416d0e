#include "common/jpeg_stream.h"

#include <cstdint>
#include <cstring>

namespace jpeg_stream {

namespace {

constexpr std::uint8_t kMarker = 0xFF;
constexpr std::uint8_t kStartOfImage = 0xD8;
constexpr std::uint8_t kEndOfImage = 0xD9;
constexpr std::uint8_t kStartOfScan = 0xDA;

// Markers that stand alone, without a length: the restarts, the start of the
// image and TEM.
bool stands_alone(std::uint8_t marker) {
  return (marker >= 0xD0 && marker <= kStartOfImage) || marker == 0x01;
}

}  // namespace

std::optional<std::size_t> end_of(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t size = text.size();
  if (size < 2 || bytes[0] != kMarker || bytes[1] != kStartOfImage) return std::nullopt;
  std::size_t at = 2;
  while (true) {
    // Stray bytes before a marker are skipped, as decoders do (with a warning).
    const void* found = at < size ? std::memchr(bytes + at, kMarker, size - at) : nullptr;
    if (found == nullptr) return std::nullopt;
    at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - bytes);
    while (at < size && bytes[at] == kMarker)
      ++at;  // fill bytes
    if (at == size) return std::nullopt;
    const std::uint8_t marker = bytes[at++];
    if (marker == kEndOfImage) return at;
    if (marker == 0x00 || stands_alone(marker)) continue;
    if (size - at < 2) return std::nullopt;
    const std::size_t length = (std::size_t{bytes[at]} << 8) | bytes[at + 1];
    if (length < 2 || size - at < length) return std::nullopt;
    at += length;
    if (marker != kStartOfScan) continue;
    // The entropy-coded data runs to the next marker that is neither a
    // stuffed zero nor a restart.
    while (true) {
      const void* next = at < size ? std::memchr(bytes + at, kMarker, size - at) : nullptr;
      if (next == nullptr) return std::nullopt;
      at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(next) - bytes);
      if (size - at < 2) return std::nullopt;
      const std::uint8_t after = bytes[at + 1];
      if (after == 0x00 || (after >= 0xD0 && after <= 0xD7)) {
        at += 2;
        continue;
      }
      break;  // a marker: the outer loop reads it
    }
  }
}

}  // namespace jpeg_stream
