#include "storage/wal_check.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace wal_check {

namespace {

constexpr std::size_t kHeaderSize = 32;
constexpr std::size_t kFrameHeaderSize = 24;
constexpr std::uint32_t kMagic = 0x377f0682;  // the low bit chooses big-endian checksum words
constexpr std::uint32_t kVersion = 3007000;

std::uint32_t big_endian(const char* at) {
  std::uint32_t value = 0;
  std::memcpy(&value, at, sizeof value);
  return std::endian::native == std::endian::big ? value : std::byteswap(value);
}

using Checksum = std::array<std::uint32_t, 2>;

// SQLite's running checksum over `bytes` (a multiple of 8 long), continuing `sum`.
Checksum checksum(std::string_view bytes, Checksum sum, bool big_endian_words) {
  const bool swap = big_endian_words != (std::endian::native == std::endian::big);
  std::uint32_t s0 = sum[0];
  std::uint32_t s1 = sum[1];
  for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8) {
    std::array<std::uint32_t, 2> word{};
    std::memcpy(word.data(), bytes.data() + at, 8);
    if (swap) word = {std::byteswap(word[0]), std::byteswap(word[1])};
    s0 += word[0] + s1;
    s1 += word[1] + s0;
  }
  return {s0, s1};
}

Checksum stored_checksum(const char* at) {
  return {big_endian(at), big_endian(at + 4)};
}

struct Log {
  std::string_view bytes;
  bool big_endian_words = false;
  std::size_t page_size = 0;
  std::string_view salts;  // the header's salt-1 and salt-2, as stored

  std::size_t stride() const { return kFrameHeaderSize + page_size; }
  std::string_view frame(std::size_t index) const {
    return bytes.substr(kHeaderSize + index * stride(), stride());
  }
  bool current(std::string_view frame) const { return frame.substr(8, 8) == salts; }
  // Whether a frame of this generation holds, its running checksum seeded by `sum`.
  bool sound(std::string_view frame, const Checksum& sum) const {
    if (!current(frame) || big_endian(frame.data()) == 0) return false;
    const Checksum mine = checksum(frame.substr(kFrameHeaderSize),
                                   checksum(frame.substr(0, 8), sum, big_endian_words), big_endian_words);
    return mine == stored_checksum(frame.data() + 16);
  }
};

std::optional<std::string> header_damage(std::string_view bytes, Log& log) {
  const std::uint32_t magic = big_endian(bytes.data());
  if ((magic & ~1U) != kMagic) return fmt::format("its header has no log signature ({:#010x})", magic);
  log.big_endian_words = (magic & 1U) != 0;
  if (const std::uint32_t version = big_endian(bytes.data() + 4); version != kVersion)
    return fmt::format("its header names format version {}", version);
  const std::uint32_t page_size = big_endian(bytes.data() + 8);
  if (page_size < 512 || page_size > 65536 || !std::has_single_bit(page_size))
    return fmt::format("its header names page size {}", page_size);
  if (checksum(bytes.substr(0, 24), {0, 0}, log.big_endian_words) != stored_checksum(bytes.data() + 24))
    return std::string("its header fails its checksum");
  log.page_size = page_size;
  log.salts = bytes.substr(16, 8);
  return std::nullopt;
}

}  // namespace

Finding check(std::string_view bytes) {
  Finding finding;
  // A header alone, or less, carries no saves.
  if (bytes.size() <= kHeaderSize) return finding;
  Log log{.bytes = bytes};
  if (auto damage = header_damage(bytes, log)) {
    finding.damage =
        fmt::format("{} while {} bytes of frames follow it", *damage, bytes.size() - kHeaderSize);
    return finding;
  }
  finding.frames = (bytes.size() - kHeaderSize) / log.stride();

  Checksum sum = stored_checksum(bytes.data() + 24);
  std::size_t index = 0;
  for (; index < finding.frames; ++index) {
    const std::string_view frame = log.frame(index);
    if (!log.sound(frame, sum)) break;
    sum = stored_checksum(frame.data() + 16);
    if (big_endian(frame.data() + 4) != 0) finding.committed = index + 1;
  }
  // Past the frame SQLite stops at, a crash leaves at most the rest of one
  // unfinished transaction (SQLite rewrites a frame of it in place, then its
  // checksums at the commit): a commit frame there that a further frame
  // chains onto shows a transaction completed after the frame, which was
  // therefore written whole and damaged since.
  for (std::size_t later = index + 1; later + 1 < finding.frames; ++later) {
    const std::string_view frame = log.frame(later);
    if (!log.current(frame) || big_endian(frame.data() + 4) == 0) continue;
    if (!log.sound(frame, stored_checksum(log.frame(later - 1).data() + 16)) ||
        !log.sound(log.frame(later + 1), stored_checksum(frame.data() + 16)))
      continue;
    finding.damage =
        fmt::format("frame {} of {} fails its checksum, yet a transaction committed after it in frame {}",
                    index + 1, finding.frames, later + 1);
    break;
  }
  return finding;
}

}  // namespace wal_check
